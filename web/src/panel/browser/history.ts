// The browser tab's history: the addresses the user visited, where the tab stands among them, and
// how a load inside the frame (a link the user clicked there) moves it.
//
// An entry is the address shown; for a local page it also keeps the frame address it was shown
// from ("quarn-page://<host>/<path>"), so that going back to a page reached inside the frame loads
// that same page again.
export interface HistoryEntry {
  address: string;
  source?: string;
}

export interface BrowserHistory {
  entries: HistoryEntry[];
  index: number;
}

export const startHistory = (address: string): BrowserHistory => ({ entries: [{ address }], index: 0 });

export const currentEntry = (h: BrowserHistory): HistoryEntry => h.entries[h.index];

// A new entry after the current one; the entries after it are dropped.
export function pushEntry(h: BrowserHistory, entry: HistoryEntry): BrowserHistory {
  const entries = [...h.entries.slice(0, h.index + 1), entry];
  return { entries, index: entries.length - 1 };
}

export function stepTo(h: BrowserHistory, to: number): BrowserHistory {
  return to < 0 || to >= h.entries.length ? h : { ...h, index: to };
}

export const canGoBack = (h: BrowserHistory) => h.index > 0;
export const canGoForward = (h: BrowserHistory) => h.index < h.entries.length - 1;

// Two spellings of one address ("http://host" and "http://host/") are one address.
function sameAddress(a: string, b: string): boolean {
  if (a === b) return true;
  try {
    return new URL(a).href === new URL(b).href;
  } catch {
    return false;
  }
}

// The frame finished loading `frameUrl` while it was given `frameSource`: a page other than the
// one it was given (and other than the one the tab stands on) is where the user went inside the
// frame, and becomes a new entry. `addressOf` gives the address shown for a frame address.
export function afterFrameLoad(
  h: BrowserHistory,
  frameUrl: string,
  frameSource: string,
  addressOf: (frameUrl: string) => string,
): BrowserHistory {
  if (!frameUrl || frameUrl === 'about:blank' || sameAddress(frameUrl, frameSource)) return h;
  const here = currentEntry(h);
  if (sameAddress(frameUrl, here.source ?? here.address)) return h;
  const address = addressOf(frameUrl);
  return pushEntry(h, address === frameUrl ? { address } : { address, source: frameUrl });
}

// Local pages: the folder each "quarn-page" host serves, so that an address inside the frame is
// shown as the file it is.
export class LocalPageFolders {
  private folders = new Map<string, string>();

  // `filePath` was shown from `frameSource`; its folder is what the source's host serves.
  remember(filePath: string, frameSource: string): void {
    try {
      const u = new URL(frameSource);
      if (u.protocol !== 'quarn-page:') return;
      const path = filePath.replace(/\\/g, '/');
      this.folders.set(u.host, path.slice(0, path.lastIndexOf('/')));
    } catch {
      // not an address
    }
  }

  // "file://" + the file a "quarn-page" address names, with its query and fragment; any other
  // address as it is.
  addressOf(frameUrl: string): string {
    try {
      const u = new URL(frameUrl);
      const folder = u.protocol === 'quarn-page:' ? this.folders.get(u.host) : undefined;
      if (folder === undefined) return frameUrl;
      let path = u.pathname;
      try {
        path = decodeURIComponent(path);
      } catch {
        // kept as written
      }
      const file = `${folder}${path}`;
      return `file://${file.startsWith('/') ? '' : '/'}${file}${u.search}${u.hash}`;
    } catch {
      return frameUrl;
    }
  }
}
