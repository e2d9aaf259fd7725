// Deep links of the application's URL scheme: sign-in callbacks and API-key links. Once one
// sign-in callback has signed the user in, later sign-in callbacks of the same list are skipped.
import { listenWhileLive, type UnlistenFn } from '../native/bridge';
import { windowOps } from '../native/plugins';
import { startupHooks } from './startup-hooks';

const KORB_CALLBACK = 'quarn://korb-auth/callback';
const TESSOR_CALLBACK = 'quarn://tessor-auth/callback';
const API_KEY_LINK = 'quarn://getapikey/';

function query(url: string): URLSearchParams {
  const q = url.indexOf('?');
  return new URLSearchParams(q < 0 ? '' : url.slice(q + 1));
}

export async function dispatchDeepLinks(urls: string[]): Promise<void> {
  if (urls.length === 0) return;
  windowOps.setFocus().catch(() => {});
  let signedIn = false;
  for (const url of urls) {
    try {
      if (url.startsWith(KORB_CALLBACK)) {
        if (signedIn) continue;
        const params = query(url);
        const token = params.get('token');
        if (!token) {
          console.error('[Deep Link] Invalid korb callback parameters:', url);
          continue;
        }
        if (startupHooks.handleKorbCallback) signedIn = await startupHooks.handleKorbCallback(token, params.get('state'));
      } else if (url.startsWith(TESSOR_CALLBACK)) {
        if (signedIn) continue;
        const params = query(url);
        const authCode = params.get('authCode');
        if (!authCode) {
          console.error('[Deep Link] Invalid tessor callback parameters:', url);
          continue;
        }
        if (startupHooks.handleTessorCallback)
          signedIn = await startupHooks.handleTessorCallback(authCode, params.get('state'));
      } else if (url.startsWith(API_KEY_LINK)) {
        try {
          await startupHooks.handleApiKeyLink?.(url);
        } catch (error) {
          console.error('[Deep Link]Handle get api key link error', error);
        }
      }
    } catch (error) {
      console.error('[Deep Link] Failed to handle deep link:', url, error);
    }
  }
  void startupHooks.track?.('add_model_success', 'app.setting', 'ck', {
    login_default: urls[0].startsWith(API_KEY_LINK) ? '0' : '1',
    model_provider: urls[0].includes('tessor') ? 'tessor' : 'korb',
  });
}

// A second start of the program hands the page its links twice: first all of them as one list
// ("deep-link-new-url", from the deep-link plugin), then each alone ("deep-link-received"). The
// list is dispatched; a single link that the latest list carried is that list's echo and is not
// handled again. A single link that no list carried is dispatched alone.
export class DeepLinkInbox {
  private carried: string[] = [];

  constructor(private readonly dispatch: (urls: string[]) => Promise<void> = dispatchDeepLinks) {}

  list(payload: unknown): void {
    if (!Array.isArray(payload)) return;
    const urls = payload.filter((u): u is string => typeof u === 'string');
    this.carried = urls.slice();
    void this.dispatch(urls);
  }

  single(payload: unknown): void {
    if (typeof payload !== 'string') return;
    const i = this.carried.indexOf(payload);
    if (i >= 0) {
      this.carried.splice(i, 1);
      return;
    }
    void this.dispatch([payload]);
  }
}

// Listens to both forms for the page's life; the unlisten functions go into `into`.
export function subscribeDeepLinks(into: UnlistenFn[], live: () => boolean, inbox = new DeepLinkInbox()): void {
  listenWhileLive('deep-link-new-url', (p) => inbox.list(p), into, live);
  listenWhileLive('deep-link-received', (p) => inbox.single(p), into, live);
}
