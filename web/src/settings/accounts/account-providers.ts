// The account providers of Claude Code ("auth-korb", "auth-tessor"): rebuilt from the preset and
// the account keys whenever the keys change, enabled only with an active, non-empty key.
import { create } from 'zustand';
import { KorbProviderForCC, TessorProviderForCC, type ProviderConfig } from '../../shell/agents/providers';
import { providerStore } from '../providers/provider-store';
import { innerProviderConnectService, type ApiKeysState } from './api-keys';

export const useInnerProviderApiKeysStore = create<{ apiKeys: ApiKeysState['apiKeys'] }>(() => ({ apiKeys: {} }));

const CARDS: { provider: 'korb' | 'tessor'; rId: 'auth-korb' | 'auth-tessor'; preset: ProviderConfig; index: number }[] = [
  { provider: 'korb', rId: 'auth-korb', preset: KorbProviderForCC, index: 1 },
  { provider: 'tessor', rId: 'auth-tessor', preset: TessorProviderForCC, index: 2 },
];

export function applyAccountKeys(state: ApiKeysState): void {
  useInnerProviderApiKeysStore.setState({ apiKeys: state.apiKeys });
  for (const card of CARDS) {
    const key = state.apiKeys[card.provider];
    const active = !!key?.isActive && !!key.apiKey;
    providerStore.insertProvider(
      'claude-code',
      { ...card.preset, rId: card.rId, apiKey: active ? key!.apiKey : '', disabled: !active },
      card.index,
    );
  }
}

let unsubscribe: (() => void) | null = null;

export function initializeAccountProviders(): () => void {
  unsubscribe?.();
  unsubscribe = innerProviderConnectService.onApiKeyChange(applyAccountKeys);
  return () => {
    unsubscribe?.();
    unsubscribe = null;
  };
}
