// Markdown blocks mount within a slice of each task: what does not fit shows its text and renders
// in a later frame, until every block shows what one pass of the renderer shows; a block already
// on the page renders its changes at once.
import { act, cleanup, render } from '@testing-library/react';
import { loadRichMarkdown, Markdown, currentRehypePlugins, OnePass } from '../Markdown';
import { setRenderSlice } from '../render-slice';

// Each reading of the slice's clock moves it on by a millisecond: a slice is spent after a few blocks.
let clock = 0;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
  setRenderSlice(6, () => (clock += 1));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setRenderSlice(Infinity);
});

const message = (i: number) => `Step **${i}** reads \`input-${i}\`:\n\n- it checks\n- it stores\n\nr${i}`;

function onePass(texts: string[]): string {
  const { container, unmount } = render(
    <>
      {texts.map((t, i) => (
        <div key={i} className="markdown" data-testid="markdown">
          <OnePass text={t} rehype={currentRehypePlugins()} />
        </div>
      ))}
    </>,
  );
  const html = container.innerHTML.replace(/>\s+</g, '><');
  unmount();
  return html;
}

const shown = (container: HTMLElement) => container.innerHTML.replace(/>\s+</g, '><');

describe('render slices', () => {
  it.each([
    ['a conversation of 40 messages', 40],
    ['a conversation of 3 messages', 3],
  ])('%s mounts over frames and ends as one pass', (_name, n) => {
    const texts = Array.from({ length: n }, (_, i) => message(i));
    const { container } = render(
      <>
        {texts.map((t, i) => (
          <Markdown key={i} text={t} />
        ))}
      </>,
    );
    const pending = () => container.querySelectorAll('.markdown-pending').length;
    const first = pending();
    if (n > 3) expect(first).toBeGreaterThan(0);
    // Every block's text is on the page from the first render on.
    for (let i = 0; i < n; i++) expect(container.textContent).toContain(`r${i}`);
    let frames = 0;
    while (pending() > 0 && frames < 200) {
      act(() => vi.advanceTimersByTime(50));
      frames++;
    }
    expect(pending()).toBe(0);
    if (n > 3) expect(frames).toBeGreaterThan(1);
    expect(shown(container)).toBe(onePass(texts));
  });

  it('renders the changes of a block on the page at once, slice or not', () => {
    const { container, rerender } = render(<Markdown text="one **two**" />);
    act(() => vi.advanceTimersByTime(50));
    expect(container.querySelector('.markdown-pending')).toBeNull();
    let text = 'one **two**';
    for (let i = 0; i < 20; i++) {
      text += ` w${i}`;
      rerender(<Markdown text={text} />);
      expect(shown(container)).toBe(onePass([text]));
    }
  });

  it('renders blocks again with math and highlighting once they are in, a slice at a time', async () => {
    const texts = Array.from({ length: 30 }, (_, i) => `${message(i)}\n\n\`\`\`js\nconst v${i} = ${i};\n\`\`\``);
    const { container } = render(
      <>
        {texts.map((t, i) => (
          <Markdown key={i} text={t} />
        ))}
      </>,
    );
    // The chunk comes in, then the highlighter is set up and the waiting blocks render, each after
    // a frame of its own. Its modules are fetched first, in real time (a busy machine takes a
    // while), so that only the frames below are left to the fake clock.
    await Promise.all([import('rehype-katex'), import('rehype-highlight'), import('katex/dist/katex.min.css')]);
    let loaded = false;
    void loadRichMarkdown().then(() => (loaded = true));
    let frames = 0;
    while ((!loaded || container.querySelectorAll('.markdown-pending').length > 0 || shown(container) !== onePass(texts)) && frames < 300) {
      await act(async () => {
        vi.advanceTimersByTime(50);
      });
      frames++;
    }
    expect(container.querySelector('.hljs-keyword')).not.toBeNull();
    expect(shown(container)).toBe(onePass(texts));
    expect(frames).toBeGreaterThan(1);
  });
});
