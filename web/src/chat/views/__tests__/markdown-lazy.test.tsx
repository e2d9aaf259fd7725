// Math and highlighting are a chunk the page loads on first need: a text without math or fenced
// code never asks for it, and one with them renders plain first and complete once it is in.
import { cleanup, render, waitFor } from '@testing-library/react';

afterEach(cleanup);

describe('Markdown with the math and highlighting chunk', () => {
  it('loads it on first need and re-renders what waited for it', async () => {
    vi.resetModules();
    const { Markdown, currentRehypePlugins } = await import('../Markdown');
    // The modules are fresh: their render slice is the page's, not the one the setup sets.
    (await import('../render-slice')).setRenderSlice(Infinity);
    const plain = render(<Markdown text="just *words* and `code`" />);
    expect(currentRehypePlugins()).toHaveLength(0);
    expect(plain.container.querySelector('em')?.textContent).toBe('words');
    const { container } = render(<Markdown text={'Euler: $e^{i\\pi}$\n\n```ts\nconst a = 1;\n```'} />);
    // Each block renders again in a slice of its own, so the two may land a frame apart.
    await waitFor(
      () => {
        expect(container.querySelector('.katex')).toBeTruthy();
        expect(container.querySelectorAll('pre code span[class^="hljs-"]').length).toBeGreaterThan(0);
      },
      { timeout: 20_000 },
    );
    expect(currentRehypePlugins()).toHaveLength(2);
  });
});
