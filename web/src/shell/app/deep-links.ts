// Deep links of the application's URL scheme: sign-in callbacks and API-key links. Once one
// sign-in callback has signed the user in, later sign-in callbacks of the same list are skipped.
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
