// Where the caret of a text box sits, in pixels from the box's top-left corner. A text box gives no
// geometry for its caret, so its text up to the caret is laid out in a hidden element that copies
// the box's font and box settings, and the position of a marker after that text is read back.
const COPIED = [
  'boxSizing',
  'width',
  'paddingTop',
  'paddingRight',
  'paddingBottom',
  'paddingLeft',
  'borderTopWidth',
  'borderRightWidth',
  'borderBottomWidth',
  'borderLeftWidth',
  'borderStyle',
  'fontFamily',
  'fontSize',
  'fontStyle',
  'fontVariant',
  'fontWeight',
  'fontStretch',
  'lineHeight',
  'letterSpacing',
  'wordSpacing',
  'textIndent',
  'textTransform',
  'tabSize',
] as const;

export function caretPosition(el: HTMLTextAreaElement, caret: number): { left: number; top: number } {
  const style = window.getComputedStyle(el);
  const mirror = document.createElement('div');
  for (const key of COPIED) mirror.style[key] = style[key];
  mirror.style.position = 'absolute';
  mirror.style.visibility = 'hidden';
  mirror.style.top = '0';
  mirror.style.left = '-9999px';
  mirror.style.whiteSpace = 'pre-wrap';
  mirror.style.overflowWrap = 'break-word';
  mirror.textContent = el.value.slice(0, caret);
  const marker = document.createElement('span');
  marker.textContent = '\u200b';
  mirror.appendChild(marker);
  document.body.appendChild(mirror);
  const at = { left: marker.offsetLeft, top: marker.offsetTop - el.scrollTop };
  mirror.remove();
  return at;
}
