// The streaming Markdown view renders a text in blocks; whatever the cuts, the page must show what
// one pass of the renderer over the whole text shows, for the finished text and for every state a
// stream passes through on its way there.
import { cleanup, render } from '@testing-library/react';
import { isPlainText, loadRichMarkdown, Markdown, currentRehypePlugins, OnePass, splitBlocks } from '../Markdown';

// Math and highlighting come in a chunk of their own; these tests render with them loaded.
beforeAll(() => loadRichMarkdown());

afterEach(cleanup);

// The rendered elements of a container, without the line breaks one pass puts between blocks.
function shown(root: Element): string {
  return [...root.childNodes]
    .filter((n) => !(n.nodeType === Node.TEXT_NODE && n.textContent!.trim() === ''))
    .map((n) => (n.nodeType === Node.TEXT_NODE ? n.textContent : (n as Element).outerHTML))
    .join('');
}

function split(text: string): string {
  const { container, unmount } = render(<Markdown text={text} />);
  const out = shown(container.querySelector('[data-testid="markdown"]')!);
  unmount();
  return out;
}

function onePass(text: string): string {
  const { container, unmount } = render(
    <div data-testid="whole">
      <OnePass text={text} rehype={currentRehypePlugins()} />
    </div>,
  );
  const out = shown(container.querySelector('[data-testid="whole"]')!);
  unmount();
  return out;
}

const DOCUMENTS: [name: string, text: string][] = [
  ['a list item with an indented continuation paragraph', '- first\n\n  still the first item\n- second\n\nafter the list'],
  ['a nested list holding a continuation paragraph', '1. outer\n   - inner\n\n     inner continued\n\n   outer continued\n2. next\n\nend'],
  ['a loose list', '- a\n\n- b\n\n- c\n\ntext'],
  ['a block quote with paragraphs and a list', '> quoted\n>\n> - in a list\n>\n> more quote\n\nplain'],
  ['two block quotes', '> one\n\n> two'],
  ['a fence with blank lines and margin lines', '```py\ndef f():\n\nreturn 1\n\n# done\n```\n\nafter'],
  ['a fence inside a list item', '- step\n\n  ```sh\n  make\n\n  make test\n  ```\n\n  still the step\n\nafter'],
  ['a fence that a deeper line does not close', '```\ncode\n    ```\n\nstill code\n```\n\nafter'],
  ['an unclosed fence', 'before\n\n~~~\nopen\n\nto the end'],
  ['math across blank lines', 'Euler:\n\n$$\ne^{i\\pi}\n\n+ 1 = 0\n$$\n\nand inline $a^2$.'],
  ['an HTML comment across blank lines', 'text\n\n<!--\n\nhidden\n\n-->\n\nshown'],
  ['an HTML block left open in a list item', '- item\n  <!--\n  x\n\n\nafter\n\n- pre\n  <pre>\n  y\n\n\nend'],
  ['open blocks in a quote and in list items', '> ```\n> code\n\n- $$\n  x\n\n1. <div>'],
  ['a comment and a pre block in list items', '- <!--\n\n  hidden\n\nafter\n\n1. <pre>\n\nx\n\n</pre>'],
  ['a fence and math left open in a list item', '- item\n  ```\n  code\n\n\nafter\n\n- math\n  $$\n  x\n\n\nend'],
  ['a reference link defined later', 'See [the docs][docs] and [Docs].\n\n- item\n\n[docs]: https://example.com/docs "Docs"'],
  ['a reference defined in a list item', 'Read [this][x].\n\n- [x]: https://example.com/x\n\nend'],
  ['a footnote', 'A claim.[^1]\n\nMore text.[^note]\n\n[^1]: The source.\n\n[^note]: A note\n\n    with a second paragraph.'],
  ['a table', '| a | b |\n|---|---|\n| 1 | 2 |\n\nafter'],
  ['headings and rules', '# One\n\ntext\n\n---\n\n## Two\n\n* * *\n\nlast'],
  ['an indented code block', 'para\n\n    code\n\n    more code\n\nafter'],
  ['a lazy block quote and a list with continuations', '> quote\nlazy line\n\n- a\n  b\nlazy\n\n  - c\n\nnext\n\n* d\n\n+ e'],
  ['a setext heading and a paragraph after a list', 'Title\n===\n\npara\n- item\ncontinued\n\n10) ten\n\n11) eleven\n\nafter'],
  ['inline code, math and tags between blocks', 'Uses `a` and $x$ and <b>bold</b>:\n\n- `b`\n\nthen ~~gone~~\n\n> <i>q</i>\n\nend'],
  ['a fence opened inside a block quote', '> ```\n> code\n\nafter\n\n> ~~~\n\nend'],
  ['code with a colon after brackets', 'Loop:\n\n```py\nfor k in d[x]:\n    pass\n```\n\nDone.'],
];

describe('Markdown in blocks', () => {
  it.each(DOCUMENTS)('%s renders as one pass does, at every line of its stream', (_name, text) => {
    const lines = text.split('\n');
    for (let n = 1; n <= lines.length; n++) {
      const prefix = lines.slice(0, n).join('\n');
      expect(split(prefix), `after ${n} lines`).toBe(onePass(prefix));
    }
  });

  it('still cuts an answer of plain blocks, so a new piece re-renders only the last one', () => {
    expect(splitBlocks('# Title\n\npara one\nstill one\n\n\n```js\na\n\nb\n```\n\n- x\n- y\n\nlast')).toEqual([
      '# Title',
      'para one\nstill one',
      '```js\na\n\nb\n```',
      '- x\n- y',
      'last',
    ]);
    expect(splitBlocks('- item\n\n  continued\n\nafter')).toEqual(['- item\n\n  continued', 'after']);
    expect(splitBlocks('- a\n\n- b\n\n1. c')).toEqual(['- a\n\n- b', '1. c']);
  });

  // Plain text skips the parser: it must render as the parser would, and anything the parser
  // would treat as markup must not count as plain.
  it.each([
    ['prose with punctuation', 'Hello! How are you? Fine: yes, (mostly) 100% "done" - it works.', true],
    ['letters of other scripts', 'über café 日本語 ελληνικά', true],
    ['marks that only count at the start of a line', 'a # b > c = d + e - f 1. g', true],
    ['a tab inside', 'one\ttwo', true],
    ['emphasis', 'a *b* c', false],
    ['an underscore', 'snake_case', false],
    ['inline code', 'run `make`', false],
    ['a link', 'see [docs](x)', false],
    ['an entity', 'a &amp; b', false],
    ['a tag', '3 <b>4</b>', false],
    ['an address', 'https://example.com', false],
    ['a www address', 'at www.example.com', false],
    ['an e-mail address', 'me@example.com', false],
    ['math', 'costs $5', false],
    ['a strike', 'a ~~b~~', false],
    ['an escape', 'a \\* b', false],
    ['a list item', '- item', false],
    ['an ordered list item', '1. item', false],
    ['a heading', '# Title', false],
    ['white space at the start', ' lead', false],
    ['white space at the end', 'trail ', false],
  ])('%s: plain %s, and renders as one pass does', (_name, text, plain) => {
    expect(isPlainText(text)).toBe(plain);
    expect(split(text)).toBe(onePass(text));
  });

  it('renders every plain text of a generated set as one pass does', () => {
    const alphabet = ['a', 'b', ' ', '!', ':', '/', '-', '#', '.', '1', ')', '>', '=', "'", '"', '(', '%', '+', '?', ',', ';', '|', '^', '{', '\t'];
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    let plain = 0;
    for (let k = 0; k < 800; k++) {
      // Half of them begin as a word does; the others with any character.
      const first = next() < 0.5 ? 'a' : alphabet[Math.floor(next() * alphabet.length)];
      const text = first + Array.from({ length: Math.floor(next() * 8) }, () => alphabet[Math.floor(next() * alphabet.length)]).join('');
      if (!isPlainText(text)) continue;
      plain += 1;
      expect(split(text), JSON.stringify(text)).toBe(onePass(text));
    }
    expect(plain).toBeGreaterThan(100);
  });
});
