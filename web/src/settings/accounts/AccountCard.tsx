// The card of an account provider on the "Models" page: its name and a switch, or a spinner while
// a key is being fetched. Switching on without a key fetches one: with the signed-in Korb account
// directly, otherwise through the sign-in page in the browser (the key comes back by link). An
// enabled card with a key lists its models as every provider card does.
import { useState } from 'react';
import { Loader2 } from 'lucide-react';
import type { ProviderConfig } from '../../shell/agents/providers';
import { openInBrowser } from './account-auth';
import { innerProviderConnectService, type AccountProviderId } from './api-keys';
import { useInnerProviderApiKeysStore } from './account-providers';
import { useQuarnAuthStore } from './auth-store';
import { ModelList } from '../providers/ModelsPage';

export function AccountCard({ provider }: { provider: ProviderConfig }) {
  const id: AccountProviderId = provider.rId === 'auth-korb' ? 'korb' : 'tessor';
  const key = useInnerProviderApiKeysStore((s) => s.apiKeys[id]);
  const user = useQuarnAuthStore((s) => s.user);
  const token = useQuarnAuthStore((s) => s.token);
  const [fetching, setFetching] = useState(false);
  const on = !provider.disabled;

  const toggle = async () => {
    if (key?.apiKey) {
      await innerProviderConnectService.saveApiKey(id, key.apiKey, !on).catch(() => {});
      return;
    }
    setFetching(true);
    try {
      if (id === 'korb' && user?.provider === 'korb-auth' && token?.access_token) {
        await innerProviderConnectService.getKorbApiKey(token.access_token, false);
      } else {
        await openInBrowser(await innerProviderConnectService.getClickUrl(id));
      }
    } catch (error) {
      console.error('[AccountCard] Failed to get the key:', error);
    } finally {
      setFetching(false);
    }
  };

  return (
    <div className="settings-card" data-testid={`account-card-${provider.rId}`}>
      <div className="settings-card-header">
        <span className={`provider-icon provider-icon-${id}`} aria-hidden>
          {id.slice(0, 1).toUpperCase()}
        </span>
        <span className="name">{provider.name}</span>
        {fetching ? (
          <Loader2 size={14} className="spin" />
        ) : (
          <button
            type="button"
            role="switch"
            className="settings-switch"
            aria-checked={on}
            aria-label={`Use ${provider.name}`}
            onClick={() => void toggle()}
          />
        )}
      </div>
      {on && !!key?.apiKey && <ModelList provider={provider} />}
    </div>
  );
}
