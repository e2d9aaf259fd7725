import { installFakeNative } from '../../../test/fake-native';
import { useAgentStore } from '../../../shell/stores/agent-store';
import { applyAccountKeys } from '../account-providers';

describe('account providers', () => {
  beforeEach(() => {
    installFakeNative();
    useAgentStore.setState({ providersMap: { 'claude-code': [{ rId: 'default', name: 'Default' } as never, { rId: 'x', name: 'Mine' } as never], 'gemini-cli': [], codex: [] } });
  });

  it.each([
    ['no keys', {}, [true, true], ['', '']],
    ['an active key', { korb: { providerId: 'korb', apiKey: 'k.s', isActive: true } }, [false, true], ['k.s', '']],
    ['an inactive key', { tessor: { providerId: 'tessor', apiKey: 't.s', isActive: false } }, [true, true], ['', '']],
    ['an empty active key', { tessor: { providerId: 'tessor', apiKey: '', isActive: true } }, [true, true], ['', '']],
  ] as const)('%s', (_n, apiKeys, disabled, keys) => {
    applyAccountKeys({ apiKeys: apiKeys as never });
    applyAccountKeys({ apiKeys: apiKeys as never });
    const list = useAgentStore.getState().providersMap['claude-code'];
    expect(list.map((p) => p.rId)).toEqual(['default', 'auth-korb', 'auth-tessor', 'x']);
    expect([list[1].disabled, list[2].disabled]).toEqual(disabled);
    expect([list[1].apiKey, list[2].apiKey]).toEqual(keys);
  });
});
