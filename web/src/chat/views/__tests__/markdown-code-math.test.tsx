// Code blocks with their header, inline code, and math in agent text.
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { loadRichMarkdown, Markdown } from '../Markdown';

// How often the highlighter is set up (each set-up registers every language it knows).
const highlighterSetups = vi.hoisted(() => ({ n: 0 }));
vi.mock('rehype-highlight', async (importOriginal) => {
  const real = await importOriginal<typeof import('rehype-highlight')>();
  const counted: typeof real.default = (...args) => {
    highlighterSetups.n += 1;
    return real.default(...args);
  };
  return { ...real, default: counted };
});

// Math and highlighting come in a chunk of their own; these tests render with them loaded.
beforeAll(() => loadRichMarkdown());

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('code in Markdown', () => {
  it.each([
    { name: 'a fenced block with a language', text: '```ts\nconst a = 1;\nlet b = "x";\n```', lang: 'TS', icon: '/material-icons/ts.svg', code: 'const a = 1;\nlet b = "x";', highlighted: true },
    { name: 'a fenced block without one', text: '```\nplain words\n```', lang: 'text', icon: null, code: 'plain words', highlighted: false },
    { name: 'a block in a language the highlighter lacks', text: '```nosuchlang\nx y\n```', lang: 'NOSUCHLANG', icon: '/material-icons/nosuchlang.svg', code: 'x y', highlighted: false },
  ])('$name gets a header and its code', ({ text, lang, icon, code, highlighted }) => {
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelectorAll('.code-block')).toHaveLength(1);
    expect(container.querySelector('.code-block-lang')?.textContent).toBe(lang);
    expect(container.querySelector('img.code-block-icon')?.getAttribute('src') ?? null).toBe(icon);
    expect(container.querySelector('pre code')?.textContent).toBe(code);
    expect(container.querySelectorAll('pre code span[class^="hljs-"]').length > 0).toBe(highlighted);
  });

  it('sets the highlighter up once for all the blocks it highlights', () => {
    const before = highlighterSetups.n;
    const { container } = render(<Markdown text={['```js\nconst a = 1;\n```', '```py\nb = 2\n```', '```sh\necho c\n```'].join('\n\npara\n\n')} />);
    expect(container.querySelectorAll('pre code span[class^="hljs-"]').length).toBeGreaterThan(2);
    expect(highlighterSetups.n - before).toBe(0);
  });

  it('falls back to a file icon when the language icon is missing', () => {
    const { container } = render(<Markdown text={'```rust\nfn main() {}\n```'} />);
    fireEvent.error(container.querySelector('img.code-block-icon')!);
    expect(container.querySelector('img.code-block-icon')).toBeNull();
    expect(container.querySelector('[data-testid="code-block-file-icon"]')).toBeTruthy();
  });

  it('keeps inline code inline', () => {
    const { container } = render(<Markdown text="call `run()` now" />);
    expect(container.querySelector('.code-block')).toBeNull();
    expect(container.querySelector('p code.inline-code')?.textContent).toBe('run()');
  });

  it('copies the code and shows "Copied!" for two seconds', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const { getByTestId } = render(<Markdown text={'```py\nprint(1)\n```'} />);
    await act(async () => {
      fireEvent.click(getByTestId('code-copy'));
    });
    expect(writeText).toHaveBeenCalledWith('print(1)');
    expect(getByTestId('code-copy').textContent).toContain('Copied!');
    act(() => vi.advanceTimersByTime(2000));
    expect(getByTestId('code-copy').textContent).toContain('Copy');
    expect(getByTestId('code-copy').textContent).not.toContain('Copied!');
  });
});

describe('math in Markdown', () => {
  it.each([
    ['inline', 'Euler: $e^{i\\pi} + 1 = 0$ holds', '.katex', false],
    ['display', '$$\n\\frac{a}{b}\n$$', '.katex-display', true],
  ])('renders %s math with KaTeX', (_kind, text, selector, display) => {
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelector(selector)).toBeTruthy();
    expect(!!container.querySelector('.katex-display')).toBe(display);
    expect(container.textContent).not.toContain('$');
  });

  it('never lets a formula inject HTML', () => {
    const { container } = render(<Markdown text={'$\\href{javascript:alert(1)}{x}$ and <script>bad()</script>'} />);
    expect(container.querySelector('script')).toBeNull();
    expect(container.querySelector('a[href^="javascript"]')).toBeNull();
  });
});
