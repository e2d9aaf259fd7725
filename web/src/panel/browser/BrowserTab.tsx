// A browser tab: an address bar with back, forward and refresh over a sandboxed frame. The
// address, the history and the tab's title follow the page the user is on inside the frame.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { ArrowLeft, ArrowRight, RotateCw } from 'lucide-react';
import { frameReportToken, invoke } from '../../shell/native/bridge';
import { HostService } from '../../shell/native/host-service';
import { filePathOf, frameSourceOf, isFileAddress, isWebAddress, normalizeAddress, sandboxFor, titleFromHtml } from './address';
import { afterFrameLoad, canGoBack, canGoForward, currentEntry, LocalPageFolders, pushEntry, startHistory, stepTo, type BrowserHistory, type HistoryEntry } from './history';

async function titleOf(url: string): Promise<string | undefined> {
  try {
    if (isWebAddress(url)) return await invoke<string>('fetch_page_title', { url });
    if (isFileAddress(url) && /\.html?$/i.test(url)) return titleFromHtml(await HostService.readFileContent(filePathOf(url)));
  } catch (error) {
    console.error('[BrowserTab] Failed to fetch page title:', error);
  }
  return undefined;
}

export function BrowserTab({ initialUrl = 'about:blank', className, onTitleChange }: { initialUrl?: string; className?: string; onTitleChange?: (title: string) => void }) {
  const [frameSource, setFrameSource] = useState('');
  const [addressText, setAddressText] = useState(initialUrl);
  const [history, setHistory] = useState<BrowserHistory>(() => startHistory(initialUrl));
  const [loads, setLoads] = useState(0);
  // Back and Forward follow the history once the frame has loaded what it was given.
  const [buttons, setButtons] = useState({ back: false, forward: false });
  const titled = useRef(onTitleChange);
  titled.current = onTitleChange;
  const frame = useRef<HTMLIFrameElement>(null);
  const folders = useRef(new LocalPageFolders());
  // What the latest call of show() asked for: an older one still reading a file gives way.
  const shown = useRef(0);
  const now = useRef({ history, frameSource });
  now.current = { history, frameSource };

  const show = async (entry: HistoryEntry, fetchTitle: boolean) => {
    const ticket = ++shown.current;
    setAddressText(entry.address);
    setFrameSource('');
    const source = entry.source ?? (await frameSourceOf(entry.address));
    if (ticket !== shown.current) return;
    if (isFileAddress(entry.address) && !entry.source) folders.current.remember(filePathOf(entry.address), source);
    setFrameSource(source);
    setLoads((n) => n + 1);
    if (fetchTitle) {
      const t = await titleOf(entry.address);
      if (t) titled.current?.(t);
    }
  };

  useEffect(() => {
    const address = normalizeAddress(initialUrl);
    setHistory(startHistory(address));
    void show({ address }, true);
  }, [initialUrl]);

  // Where the frame went by itself: its address becomes an entry and its title the tab's.
  const framed = (url: string, title: string) => {
    const { history: h, frameSource: given } = now.current;
    const next = afterFrameLoad(h, url, given, (u) => folders.current.addressOf(u));
    if (next !== h) {
      setHistory(next);
      setAddressText(currentEntry(next).address);
    }
    if (title.trim()) titled.current?.(title.trim());
    setButtons({ back: canGoBack(next), forward: canGoForward(next) });
  };

  // A link the user clicked inside the frame: its page becomes the next entry, shown in the frame
  // (its title comes with the frame's report of it).
  const follow = (url: string) => {
    const address = folders.current.addressOf(url);
    const entry: HistoryEntry = address === url ? { address } : { address, source: url };
    setHistory((h) => pushEntry(h, entry));
    void show(entry, false);
  };

  // A frame of another origin (every page the tab shows has its own) cannot be read from here; the
  // desktop's report of the frame's address and title stands in for reading it.
  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      const token = frameReportToken();
      const data = e.data as { quarnFrame?: unknown; url?: unknown; title?: unknown; follow?: unknown } | null;
      if (!token || !frame.current || e.source !== frame.current.contentWindow) return;
      if (!data || typeof data !== 'object' || data.quarnFrame !== token) return;
      if (typeof data.follow === 'string') follow(data.follow);
      else if (typeof data.url === 'string') framed(data.url, typeof data.title === 'string' ? data.title : '');
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, []);

  const onFrameLoad = () => {
    let url = '';
    let title = '';
    try {
      url = frame.current?.contentWindow?.location.href ?? '';
      title = frame.current?.contentDocument?.title ?? '';
    } catch {
      // a frame of another origin: its report says where it is
    }
    if (url) framed(url, title);
    else setButtons({ back: canGoBack(now.current.history), forward: canGoForward(now.current.history) });
  };

  const navigate = (text: string) => {
    const address = normalizeAddress(text);
    setHistory((h) => pushEntry(h, { address }));
    void show({ address }, true);
  };
  const go = (to: number) => {
    const next = stepTo(history, to);
    if (next === history) return;
    setHistory(next);
    void show(currentEntry(next), false);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') navigate(addressText);
  };
  const appOrigin = typeof window === 'undefined' ? '' : window.location.origin;

  return (
    <div className={`browser-tab ${className ?? ''}`} data-testid="browser-tab">
      <div className="browser-bar">
        <button className="icon-button" title="Back" aria-label="Back" disabled={!buttons.back} onClick={() => go(history.index - 1)}>
          <ArrowLeft size={14} />
        </button>
        <button className="icon-button" title="Forward" aria-label="Forward" disabled={!buttons.forward} onClick={() => go(history.index + 1)}>
          <ArrowRight size={14} />
        </button>
        <button className="icon-button" title="Refresh" aria-label="Refresh" onClick={() => void show(currentEntry(history), false)}>
          <RotateCw size={14} />
        </button>
        <input
          className="browser-address"
          data-testid="browser-address"
          placeholder="Enter URL or search..."
          value={addressText}
          onChange={(e) => setAddressText(e.target.value)}
          onKeyDown={onKey}
        />
      </div>
      {frameSource ? (
        <iframe
          ref={frame}
          key={`${frameSource}#${loads}`}
          className="browser-frame"
          title="Browser"
          src={frameSource}
          sandbox={sandboxFor(frameSource, appOrigin)}
          onLoad={onFrameLoad}
          data-testid="browser-frame"
        />
      ) : (
        <div className="browser-loading">Loading...</div>
      )}
    </div>
  );
}
