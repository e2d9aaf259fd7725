// The browser tab's history as loads inside the frame move it.
import { afterFrameLoad, canGoBack, canGoForward, LocalPageFolders, pushEntry, startHistory, stepTo, type BrowserHistory } from '../browser/history';

const same = (u: string) => u;
const addresses = (h: BrowserHistory) => h.entries.map((e) => e.address);

describe('browser history', () => {
  it.each([
    { name: 'the page it was given', url: 'http://127.0.0.1:8000/', source: 'http://127.0.0.1:8000', entries: ['http://127.0.0.1:8000'] },
    { name: 'a link clicked inside the frame', url: 'http://127.0.0.1:8000/two.html', source: 'http://127.0.0.1:8000', entries: ['http://127.0.0.1:8000', 'http://127.0.0.1:8000/two.html'] },
    { name: 'about:blank', url: 'about:blank', source: 'http://127.0.0.1:8000', entries: ['http://127.0.0.1:8000'] },
  ])('a load of $name', ({ url, source, entries }) => {
    expect(addresses(afterFrameLoad(startHistory('http://127.0.0.1:8000'), url, source, same))).toEqual(entries);
  });

  it('Back and Forward over pages reached inside the frame; a new page drops the ones ahead', () => {
    let h = startHistory('http://a.test/');
    h = afterFrameLoad(h, 'http://a.test/2', 'http://a.test/', same);
    h = afterFrameLoad(h, 'http://a.test/3', 'http://a.test/', same);
    expect([h.index, canGoBack(h), canGoForward(h)]).toEqual([2, true, false]);
    h = stepTo(h, h.index - 1);
    // The frame is given the entry's page again: its load adds nothing.
    h = afterFrameLoad(h, 'http://a.test/2', 'http://a.test/2', same);
    expect([h.index, canGoBack(h), canGoForward(h)]).toEqual([1, true, true]);
    h = pushEntry(h, { address: 'http://b.test/' });
    expect(addresses(h)).toEqual(['http://a.test/', 'http://a.test/2', 'http://b.test/']);
  });

  it('shows a local page reached inside the frame as its file, and keeps its frame address', () => {
    const folders = new LocalPageFolders();
    folders.remember('/home/ada/site/index.html', 'quarn-page://p01/index.html');
    const h = afterFrameLoad(startHistory('file:///home/ada/site/index.html'), 'quarn-page://p01/docs/My%20Page.html#top', 'quarn-page://p01/index.html', (u) => folders.addressOf(u));
    expect(h.entries[1]).toEqual({ address: 'file:///home/ada/site/docs/My Page.html#top', source: 'quarn-page://p01/docs/My%20Page.html#top' });
    expect(folders.addressOf('quarn-page://unknown/x.html')).toBe('quarn-page://unknown/x.html');
  });
});
