import { ClaudeCodeAgent, CodexAgent, GeminiAgent } from '../../../shell/agents/agents';
import {
  KorbProviderForCC,
  OpenRouterProvider,
  TessorProviderForCC,
  type ProviderConfig,
} from '../../../shell/agents/providers';
import {
  deepMerge,
  deleteProvider,
  editedProvider,
  insertProvider,
  offeredProviders,
  offersDialectChoice,
  proxyModels,
  updateProvider,
  upkeepDefaultProvider,
} from '../provider-list';

const p = (rId: string, extra: Partial<ProviderConfig> = {}): ProviderConfig => ({ id: rId, rId, name: rId, baseUrl: '', ...extra });
const rids = (list: ProviderConfig[]) => list.map((x) => x.rId);

describe('provider list operations', () => {
  const base = [p('default'), p('auth-korb'), p('a')];
  it.each([
    ['insert a new record at 0', () => insertProvider(base, p('n')), ['n', 'default', 'auth-korb', 'a']],
    ['insert at an index', () => insertProvider(base, p('n'), 2), ['default', 'auth-korb', 'n', 'a']],
    ['insert past the end appends', () => insertProvider(base, p('n'), 9), ['default', 'auth-korb', 'a', 'n']],
    ['insert an existing rId replaces in place', () => insertProvider(base, p('a', { name: 'x' }), 0), ['default', 'auth-korb', 'a']],
    ['delete by rId', () => deleteProvider(base, 'auth-korb'), ['default', 'a']],
    ['delete an unknown rId changes nothing', () => deleteProvider(base, 'zz'), ['default', 'auth-korb', 'a']],
    ['update on an empty list makes it [provider]', () => updateProvider([], p('a')), ['a']],
    ['update an unknown rId changes nothing', () => updateProvider(base, { rId: 'zz', name: 'q' }), ['default', 'auth-korb', 'a']],
  ])('%s', (_name, run, expected) => {
    expect(rids(run())).toEqual(expected);
  });

  it('merges updates deeply, replaces lists and clears fields given as undefined', () => {
    const list = [p('a', { modelProxy: { x: '1', y: '2' }, editModels: [{ modelId: 'm1', name: 'm1' }], apiKey: 'k' })];
    const [out] = updateProvider(list, { rId: 'a', modelProxy: { y: '3' }, editModels: [], apiKey: undefined });
    expect(out).toEqual(p('a', { modelProxy: { x: '1', y: '3' }, editModels: [] }));
    expect('apiKey' in out).toBe(false);
    expect(deepMerge({ a: { b: 1 } }, { a: [1] })).toEqual({ a: [1] });
  });

  it('refreshes the default record with the session models, else the preset models', () => {
    const withModels = upkeepDefaultProvider([p('u')], ClaudeCodeAgent, { models: [{ modelId: 's', name: 'S' }] });
    expect(rids(withModels)).toEqual(['default', 'u']);
    expect(withModels[0]).toMatchObject({ id: 'anthropic', models: [{ modelId: 's', name: 'S' }] });
    const none = upkeepDefaultProvider(withModels, ClaudeCodeAgent, { models: [] });
    expect(rids(none)).toEqual(['default', 'u']);
    expect(none[0].models).toEqual(ClaudeCodeAgent.defaultProvider.models);
  });
});

describe('editing a provider card', () => {
  const custom = p('c1', {
    id: 'uuid',
    name: 'Custom Provider',
    baseUrl: 'https://example.test/v1',
    apiKey: 'sk-1',
    editModels: [{ modelId: 'mine', name: 'mine' }],
  });
  it.each([
    ['typed to a preset URL: preset name and dialect, own models', KorbProviderForCC.baseUrl, false, 'Korb', 'anthropic', ['mine']],
    ['picked from the list: the preset catalogue, own key', KorbProviderForCC.baseUrl, true, 'Korb', 'anthropic', ['orv-4.7', 'orv-4.6', 'orv-4.5']],
    ['picked OpenRouter (no catalogue): empty models', OpenRouterProvider.baseUrl, true, 'OpenRouter', 'openai', []],
    ['any other URL: Custom Provider', 'https://other.test/api', false, 'Custom Provider', undefined, ['mine']],
    ['picked flag without a matching preset: Custom Provider', 'https://other.test/api', true, 'Custom Provider', undefined, ['mine']],
  ])('%s', (_name, url, picked, name, schema, models) => {
    const named = { ...custom, name: 'Renamed' };
    const out = editedProvider(ClaudeCodeAgent, named, { ...named, baseUrl: url }, picked);
    expect(out).toMatchObject({ rId: 'c1', name, baseUrl: url, apiKey: 'sk-1' });
    expect(out.schema).toBe(schema);
    expect((out.editModels ?? []).map((m) => m.modelId)).toEqual(models);
  });

  it('keeps the default record as it is, only merging the change', () => {
    const def = p('default', { name: 'Anthropic' });
    expect(editedProvider(ClaudeCodeAgent, def, { disabled: true }, false)).toEqual({ ...def, disabled: true });
  });

  it.each([
    ['', false],
    [TessorProviderForCC.baseUrl, false],
    ['https://x.test', true],
    ['HTTP://127.0.0.1:9', true],
    ['ftp://x.test', false],
    ['x.test', false],
  ])('offers the dialect choice for %j: %s', (url, offered) => {
    expect(offersDialectChoice(ClaudeCodeAgent, url)).toBe(offered);
  });
});

describe('model choice and proxy map', () => {
  it('offers enabled providers with models, editModels before the catalogue', () => {
    const list = [
      p('a', { models: [{ modelId: 'x', name: 'x' }] }),
      p('b', { models: [{ modelId: 'x', name: 'x' }], editModels: [] }),
      p('c', { disabled: true, models: [{ modelId: 'x', name: 'x' }] }),
      p('d'),
    ];
    expect(rids(offeredProviders(list))).toEqual(['a']);
  });

  it.each([
    ['no map: only "*"', undefined, { '*': 'm' }],
    ['a map never sends "*"', { a: '', b: 'air' }, { a: 'm', b: 'air' }],
  ])('%s', (_n, proxy, expected) => {
    expect(proxyModels('m', proxy)).toEqual(expected);
  });

  it.each([
    ['no model and no map sends nothing', undefined, {}],
    ['no model keeps only explicit targets', { a: '', b: 'air' }, { b: 'air' }],
  ])('%s', (_n, proxy, expected) => {
    expect(proxyModels('', proxy)).toEqual(expected);
  });

  it('maps the Korb preset as its proxy table says', () => {
    expect(proxyModels('orv-4.6', KorbProviderForCC.modelProxy)).toEqual({
      'claude-sonnet-4-5-20250929': 'orv-4.6',
      'claude-sonnet-4-20250514': 'orv-4.6',
      'claude-opus-4-1-20250805': 'orv-4.6',
      'claude-haiku-4-5-20251001': 'orv-4.5-air',
      'claude-3-5-haiku-20241022': 'orv-4.5-air',
    });
  });
});

// The model proxy completes a base URL with its dialect's endpoint unless the URL already ends
// with it (or with "/v1", which it completes without doubling). A preset must be a URL that this
// completion turns into the real endpoint: one ending with the endpoint, or a bare API root.
describe('preset URLs', () => {
  const endpoint = { openai: '/chat/completions', anthropic: '/v1/messages' } as const;
  const presets = [ClaudeCodeAgent, GeminiAgent, CodexAgent].flatMap((a) =>
    [a.defaultProvider, ...a.availableProviders].filter((x) => x.baseUrl).map((x) => [a.id, x.name, x] as const),
  );
  it.each(presets)('%s %s', (_agent, _name, preset) => {
    const schema = preset.schema ?? 'openai';
    const path = new URL(preset.baseUrl, 'https://host.invalid').pathname;
    expect(path).not.toMatch(/\/$/);
    if (schema === 'openai') expect(path.endsWith('/chat/completions') || path.endsWith('/v1')).toBe(true);
    else expect(path.endsWith(endpoint.anthropic) || !path.includes('/v1/')).toBe(true);
    expect(path.split('/v1/').length).toBeLessThanOrEqual(2);
  });
});
