// Whether the page has a font that draws an emoji. A character no font holds is drawn as the
// missing-glyph box of the first font named, as wide for every such character: an emoji measured
// as wide as a character of the last private-use plane (which no font draws) has no font. It is
// measured in the plain sans-serif face, whose box is not an emoji font's (an emoji font named
// first would draw both as its own box, of about an emoji's width); the desktop's font fallback
// finds the emoji font if there is one. Without a canvas to measure with, the emoji counts as
// drawable.
const NO_FONT_HOLDS = '\u{10FFFD}';

type Measure = (text: string) => number;

function canvasMeasure(): Measure | null {
  if (typeof OffscreenCanvas === 'undefined') return null;
  try {
    const ctx = new OffscreenCanvas(1, 1).getContext('2d');
    if (!ctx) return null;
    ctx.font = '16px sans-serif';
    return (text) => ctx.measureText(text).width;
  } catch {
    return null;
  }
}

const known = new Map<string, boolean>();
let measure: Measure | null | undefined;

export function canDrawEmoji(emoji: string): boolean {
  const seen = known.get(emoji);
  if (seen !== undefined) return seen;
  measure ??= canvasMeasure();
  const drawable = !measure || Math.abs(measure(emoji) - measure(NO_FONT_HOLDS)) > 0.5;
  known.set(emoji, drawable);
  return drawable;
}

// For tests: measure with `m` (none: the canvas again) and forget what was measured.
export function setEmojiMeasureForTests(m: Measure | undefined): void {
  measure = m;
  known.clear();
}
