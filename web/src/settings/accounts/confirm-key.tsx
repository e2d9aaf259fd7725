// The question asked before an API key that arrived by link is installed.
import { toast } from 'sonner';
import type { AccountProviderId } from './api-keys';

const NAMES: Record<AccountProviderId, string> = { korb: 'Korb', tessor: 'Tessor' };

export function confirmApiKeyWithToast(provider: AccountProviderId): Promise<boolean> {
  return new Promise((resolve) => {
    let answered = false;
    const answer = (ok: boolean) => {
      if (answered) return;
      answered = true;
      resolve(ok);
    };
    toast(`Install the ${NAMES[provider]} API key?`, {
      id: `api-key-${provider}`,
      description: 'A sign-in page sent an API key to Quarn. Install it only if you asked for it just now.',
      duration: 120_000,
      action: { label: 'Install', onClick: () => answer(true) },
      cancel: { label: 'Discard', onClick: () => answer(false) },
      onDismiss: () => answer(false),
      onAutoClose: () => answer(false),
    });
  });
}
