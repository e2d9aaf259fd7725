// The composer's popups (mention picker, command list, mode and model lists) open above what they
// belong to. Where that leaves them cut off by the area that clips them (an empty chat's composer
// sits near the top of the panel; a message's edit form near the top of the list), they open below
// it instead, if there is more room there.
import { useLayoutEffect, type RefObject } from 'react';

const GAP = 4;

export interface Span {
  top: number;
  bottom: number;
}

// Which side a popup of `height` px takes beside `anchor`, inside `clip`.
export function popupSide(height: number, anchor: Span, clip: Span): 'above' | 'below' {
  const above = anchor.top - clip.top;
  const below = clip.bottom - anchor.bottom;
  return height + GAP <= above || above >= below ? 'above' : 'below';
}

// The box of the nearest ancestor that clips its content, else the window.
function clipBox(el: HTMLElement): Span {
  for (let node = el.parentElement; node; node = node.parentElement) {
    const style = getComputedStyle(node);
    if (style.overflowY !== 'visible' || style.overflowX !== 'visible') return node.getBoundingClientRect();
  }
  return { top: 0, bottom: window.innerHeight };
}

// Places the popup in `ref` on its side (`data-side`), measured on every render before it is
// drawn, since what it lists changes its height.
export function usePopupSide(ref: RefObject<HTMLElement | null>): void {
  useLayoutEffect(() => {
    const el = ref.current;
    const anchor = el?.offsetParent;
    if (!el || !anchor) return;
    const side = popupSide(el.offsetHeight, anchor.getBoundingClientRect(), clipBox(anchor as HTMLElement));
    if (el.dataset.side !== side) el.dataset.side = side;
  });
}
