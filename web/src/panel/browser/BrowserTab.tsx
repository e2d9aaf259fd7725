// A browser tab: an address bar with back, forward and refresh over a sandboxed frame.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { ArrowLeft, ArrowRight, RotateCw } from 'lucide-react';
import { invoke } from '../../shell/native/bridge';
import { HostService } from '../../shell/native/host-service';
import { filePathOf, frameSourceOf, isFileAddress, isWebAddress, normalizeAddress, sandboxFor, titleFromHtml } from './address';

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
  const [history, setHistory] = useState<string[]>([initialUrl]);
  const [index, setIndex] = useState(0);
  const [loads, setLoads] = useState(0);
  const titled = useRef(onTitleChange);
  titled.current = onTitleChange;

  const show = async (address: string, fetchTitle: boolean) => {
    setAddressText(address);
    setFrameSource('');
    setFrameSource(await frameSourceOf(address));
    setLoads((n) => n + 1);
    if (fetchTitle) {
      const t = await titleOf(address);
      if (t) titled.current?.(t);
    }
  };

  useEffect(() => {
    const address = normalizeAddress(initialUrl);
    setHistory([address]);
    setIndex(0);
    void show(address, true);
  }, [initialUrl]);

  const navigate = (text: string) => {
    const address = normalizeAddress(text);
    const next = [...history.slice(0, index + 1), address];
    setHistory(next);
    setIndex(next.length - 1);
    void show(address, true);
  };
  const go = (to: number) => {
    if (to < 0 || to >= history.length) return;
    setIndex(to);
    void show(history[to], false);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') navigate(addressText);
  };
  const appOrigin = typeof window === 'undefined' ? '' : window.location.origin;

  return (
    <div className={`browser-tab ${className ?? ''}`} data-testid="browser-tab">
      <div className="browser-bar">
        <button className="icon-button" title="Back" aria-label="Back" disabled={index <= 0} onClick={() => go(index - 1)}>
          <ArrowLeft size={14} />
        </button>
        <button className="icon-button" title="Forward" aria-label="Forward" disabled={index >= history.length - 1} onClick={() => go(index + 1)}>
          <ArrowRight size={14} />
        </button>
        <button className="icon-button" title="Refresh" aria-label="Refresh" onClick={() => void show(history[index], false)}>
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
        <iframe key={`${frameSource}#${loads}`} className="browser-frame" title="Browser" src={frameSource} sandbox={sandboxFor(frameSource, appOrigin)} data-testid="browser-frame" />
      ) : (
        <div className="browser-loading">Loading...</div>
      )}
    </div>
  );
}
