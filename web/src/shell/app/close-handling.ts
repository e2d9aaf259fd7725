// The window's close request, as the page handles it: the default close is held back, the end of
// the application is reported when this is the only window, and the window is destroyed in every
// case. The report is waited for at most CLOSE_REPORT_LIMIT_MS, so a slow collector cannot keep
// the window open; the native side's own clean-up of the last window runs meanwhile.
import { listen, type UnlistenFn } from '../native/bridge';
import { windowOps } from '../native/plugins';
import { reportOnlyWindow } from './startup';

// The native event a window's page gets for a close request of its window while it listens.
export const CLOSE_REQUESTED_EVENT = 'window-close-requested';
export const CLOSE_REPORT_LIMIT_MS = 1000;

let closing = false;

export async function handleCloseRequest(limitMs = CLOSE_REPORT_LIMIT_MS): Promise<void> {
  // A second request while the first is handled waits for the same end.
  if (closing) return;
  closing = true;
  try {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no answer within ${limitMs} ms`)), limitMs);
    });
    try {
      await Promise.race([reportOnlyWindow('app_terminate'), limit]);
    } catch (error) {
      console.error('❌ [Analytics] Failed to report app close event:', error);
    } finally {
      clearTimeout(timer);
    }
  } finally {
    await windowOps.destroy().catch((error) => console.error('Failed to destroy the window:', error));
    closing = false;
  }
}

// Subscribes the page to its window's close requests; answers the unsubscribe.
export function subscribeCloseRequests(): Promise<UnlistenFn> {
  return listen(CLOSE_REQUESTED_EVENT, () => void handleCloseRequest());
}
