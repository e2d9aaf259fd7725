// Addresses of the browser tab: what typed text means, how a local file is shown, and what the
// frame may do.
import { invoke } from '../../shell/native/bridge';

export const SEARCH_ADDRESS = 'https://www.bing.com/search';

// Typed text or an initial address as something the frame can load:
// - empty, about:blank and text with a scheme stay as they are;
// - host:port (optionally followed by a path) is an http address;
// - text that looks like a host name gets https://;
// - anything else is a web search.
export function normalizeAddress(text: string): string {
  const t = text.trim();
  if (t === '' || t === 'about:blank') return t;
  if (/^[a-z0-9][a-z0-9.-]*:\d{1,5}(?:[/?#]|$)/i.test(t)) return `http://${t}`;
  if (/^[a-z][a-z0-9+.-]*:/i.test(t)) return t;
  if (/^[a-z0-9][a-z0-9.-]*\.[a-z]{2,}(?:[:/?#]|$)/i.test(t)) return `https://${t}`;
  return `${SEARCH_ADDRESS}?q=${encodeURIComponent(t)}`;
}

export const isFileAddress = (url: string) => url.toLowerCase().startsWith('file://');
export const isWebAddress = (url: string) => /^https?:\/\//i.test(url);

// The path of a file:// address; a path with neither a leading "/" nor a drive letter gets one.
export function filePathOf(url: string): string {
  let p = url.replace(/^file:\/\/\/?/i, '');
  try {
    p = decodeURIComponent(p);
  } catch {
    // kept as written
  }
  if (p !== '' && !p.startsWith('/') && !/^[A-Za-z]:/.test(p)) p = `/${p}`;
  return p;
}

// What the frame loads for an address: a local file through the desktop's "quarn-page" scheme
// (its own origin, the file's folder as root), anything else as it is.
export async function frameSourceOf(url: string): Promise<string> {
  if (!isFileAddress(url)) return url || 'about:blank';
  const path = filePathOf(url);
  try {
    return await invoke<string>('local_page_address', { filePath: path });
  } catch (error) {
    console.error('[BrowserTab] Failed to load file:', error);
    window.alert(`Failed to load file: ${String(error)}`);
    return url;
  }
}

const BASE_SANDBOX = 'allow-scripts allow-forms allow-popups allow-presentation';

// A page keeps an origin of its own only when that origin is a web origin other than the
// application's; everything else runs with an opaque origin, so no framed script can reach the
// application's page.
export function sandboxFor(frameSource: string, appOrigin: string): string {
  try {
    const u = new URL(frameSource);
    if ((u.protocol === 'http:' || u.protocol === 'https:') && u.origin !== appOrigin) return `${BASE_SANDBOX} allow-same-origin`;
  } catch {
    // not an absolute address
  }
  return BASE_SANDBOX;
}

export function titleFromHtml(html: string): string | undefined {
  const m = /<title[^>]*>([^<]*)/i.exec(html);
  const t = m?.[1].trim();
  return t || undefined;
}
