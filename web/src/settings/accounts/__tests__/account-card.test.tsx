// An account card lists its provider's models only while it is on and holds a key.
import { cleanup, render, screen } from '@testing-library/react';
import type { ProviderConfig } from '../../../shell/agents/providers';
import { useInnerProviderApiKeysStore } from '../account-providers';
import { AccountCard } from '../AccountCard';

afterEach(cleanup);

const provider = (disabled: boolean): ProviderConfig =>
  ({ id: 'korb', rId: 'auth-korb', name: 'Korb', baseUrl: 'https://example.invalid', apiKey: 'k', disabled, models: [{ modelId: 'korb-1', name: 'Korb One' }] }) as ProviderConfig;

describe('the account card', () => {
  it.each([
    { name: 'on with a key', disabled: false, key: 'sk-1', lists: true },
    { name: 'off with a key', disabled: true, key: 'sk-1', lists: false },
    { name: 'on without a key', disabled: false, key: '', lists: false },
  ])('$name lists models: $lists', ({ disabled, key, lists }) => {
    useInnerProviderApiKeysStore.setState({ apiKeys: key ? { korb: { providerId: 'korb', apiKey: key, isActive: !disabled } } : {} });
    render(<AccountCard provider={provider(disabled)} />);
    expect(!!screen.queryByTestId('provider-models')).toBe(lists);
    if (lists) expect(screen.getByTestId('provider-models').textContent).toContain('Korb One');
  });
});
