// A long streamed paragraph is cut into segments of about half a kilobyte, each parsed on its own:
// where the cuts fall (sentence ends first, never inside inline markup) and that a cut, once made,
// stays where it is while the paragraph grows.
import { cleanup, render } from '@testing-library/react';
import { Markdown, currentRehypePlugins, OnePass, paragraphSegments, REACH, SEGMENT } from '../Markdown';

afterEach(cleanup);

// Words of five characters and a space: "w0001 w0002 ...", `n` of them.
const words = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `w${String(from + i).padStart(4, '0')}`).join(' ');
// A text of `before` characters of words, then `insert`, then more words up to about `total`.
function around(before: number, insert: string, total = 3 * SEGMENT) {
  const head = words(Math.ceil(before / 6)).slice(0, before).replace(/\s*\S*$/, '');
  return `${head} ${insert} ${words(Math.ceil((total - before) / 6), 5000)}`;
}
const firstCut = (text: string) => paragraphSegments(text)![0].length;

const CUTS: [name: string, text: string, cut: (text: string) => number][] = [
  ['a sentence end within the reach', around(SEGMENT + 100, 'The end. Next'), (t) => t.indexOf('end.') + 4],
  ['a question within the reach', around(SEGMENT + 10, 'really? yes'), (t) => t.indexOf('really?') + 7],
  ['no sentence end within the reach: the first space after the segment', around(SEGMENT + REACH + 50, 'Late. one'), (t) => t.indexOf(' ', SEGMENT)],
  ['bold open across the segment: after it closes', around(SEGMENT - 20, `**${words(20, 7000)}**`), (t) => t.indexOf('**', SEGMENT) + 2],
  ['a sentence end inside inline code is passed over', around(SEGMENT + 5, '`a. b` c. d'), (t) => t.indexOf('c.') + 2],
  ['a link open across the segment: after its target', around(SEGMENT - 8, `[${words(5, 8000)}](https://example.com/a)`), (t) => t.indexOf(')', SEGMENT) + 1],
];

describe('cuts of a long paragraph', () => {
  it.each(CUTS)('%s', (_name, text, cut) => {
    expect(firstCut(text)).toBe(cut(text));
    expect(paragraphSegments(text)!.join(' ')).toBe(text);
  });

  it.each([
    ['a short paragraph', words(Math.floor((2 * SEGMENT) / 6))],
    ['a list', `- ${words(200)}\n- ${words(200)}`],
    ['a heading line', `# Title\n${words(400)}`],
  ])('%s is not cut', (_name, text) => {
    expect(paragraphSegments(text)).toBeNull();
  });

  it('keeps the rest of a paragraph whole after an HTML tag', () => {
    const text = `${words(100)} <b>x</b> ${words(2000, 3000)}`;
    expect(paragraphSegments(text)).toHaveLength(1);
  });

  // Sentences of varied length, bold and code spans, streamed in pieces of varied size.
  const mixed = Array.from({ length: 900 }, (_, k) => {
    const i = k + 1;
    const w = `w${i}`;
    if (i % 97 === 0) return `**${w} bold**`;
    if (i % 53 === 0) return `\`${w}.code\``;
    if (i % 11 === 0) return `${w}.`;
    if (i % 29 === 0) return `${w}?`;
    return w;
  }).join(' ');

  it.each([3, 7, 64, 333])('never moves a cut while the paragraph streams in pieces of %i characters', (piece) => {
    const whole = paragraphSegments(mixed)!;
    expect(whole.length).toBeGreaterThan(3);
    for (let end = 2 * SEGMENT + 1; end < mixed.length; end += piece) {
      const part = paragraphSegments(mixed.slice(0, end))!;
      const done = part.slice(0, -1);
      expect(done, `at ${end}`).toEqual(whole.slice(0, done.length));
      expect(part.join(' ')).toBe(mixed.slice(0, end));
    }
  });

  it('puts the segments into one paragraph, every word once in order', () => {
    const { container } = render(<Markdown text={mixed} />);
    expect(container.querySelectorAll('p')).toHaveLength(1);
    expect(container.querySelectorAll('p > .paragraph-run')).toHaveLength(paragraphSegments(mixed)!.length);
    expect(container.textContent!.replace(/\*\*|`/g, '').split(/\s+/).filter(Boolean)).toEqual(mixed.replace(/\*\*|`/g, '').split(' '));
  });

  // The paragraph as the page shows it with the segments' own boxes taken out, beside one pass of
  // the renderer over the whole text.
  function unwrapped(text: string): string {
    const { container, unmount } = render(<Markdown text={text} />);
    for (const run of [...container.querySelectorAll('.paragraph-run')]) run.replaceWith(...run.childNodes);
    container.querySelector('p.paragraph-cut')?.removeAttribute('class');
    const out = container.querySelector('[data-testid="markdown"]')!.innerHTML;
    unmount();
    return out;
  }
  function onePass(text: string): string {
    const { container, unmount } = render(<OnePass text={text} rehype={currentRehypePlugins()} />);
    const out = container.innerHTML;
    unmount();
    return out;
  }

  // Sentences followed by what would start a block at the beginning of a line: inside a
  // paragraph they are text, and a segment that began with them would be parsed as that block.
  it.each([
    ['a dash', '- next'],
    ['a number and a dot', '1. next'],
    ['a hash', '# next'],
    ['a quote mark', '> next'],
    ['a plus', '+ next'],
    ['an equals sign', '= next'],
    ['a fence', '``` next'],
    ['a second space', ' next'],
  ])('renders as one pass does after a sentence end followed by %s, at every length of its stream', (_name, insert) => {
    const text = Array.from({ length: 40 }, (_, i) => `${words(14, 20 * i)} end. ${insert}`).join(' ');
    const segmented = paragraphSegments(text)!;
    expect(segmented.length).toBeGreaterThan(1);
    for (const seg of segmented.slice(1)) expect(seg, 'a segment begins with a letter').toMatch(/^\p{L}/u);
    for (let end = 2 * SEGMENT + 1; end <= text.length; end += 53) {
      const part = text.slice(0, end).trimEnd();
      expect(unwrapped(part), `at ${end}`).toBe(onePass(part));
    }
  });
});
