import { installFakeNative } from '../../../test/fake-native';
import { registerStartupHooks, startupHooks } from '../startup-hooks';
import { dispatchDeepLinks, subscribeDeepLinks } from '../deep-links';
import type { UnlistenFn } from '../../native/bridge';
import { shouldDropWarning, shouldSuppressRejection } from '../error-reporting';
import { isToolInstalled } from '../external-tools';

afterEach(() => {
  for (const k of Object.keys(startupHooks)) delete (startupHooks as Record<string, unknown>)[k];
});

describe('deep-link dispatch', () => {
  it('skips later sign-in callbacks once one signed in, but still handles API-key links', async () => {
    installFakeNative().handlers['plugin:window|set_focus'] = () => null;
    const korb = vi.fn(async () => true);
    const tessor = vi.fn(async () => true);
    const apiKey = vi.fn(async () => {});
    const track = vi.fn();
    registerStartupHooks({ handleKorbCallback: korb, handleTessorCallback: tessor, handleApiKeyLink: apiKey, track });
    await dispatchDeepLinks([
      'quarn://korb-auth/callback?state=s1&token=t1',
      'quarn://tessor-auth/callback?authCode=c&state=s',
      'quarn://korb-auth/callback?token=t2',
      'quarn://getapikey/korb/callback?token=k',
    ]);
    expect(korb).toHaveBeenCalledTimes(1);
    expect(korb).toHaveBeenCalledWith('t1', 's1');
    expect(tessor).not.toHaveBeenCalled();
    expect(apiKey).toHaveBeenCalledWith('quarn://getapikey/korb/callback?token=k');
    expect(track).toHaveBeenCalledWith('add_model_success', 'app.setting', 'ck', { login_default: '1', model_provider: 'korb' });
  });

  it.each([
    ['an API-key link first', 'quarn://getapikey/tessor/callback?authCode=c', { login_default: '0', model_provider: 'tessor' }],
    ['a tessor callback first', 'quarn://tessor-auth/callback?authCode=c&state=s', { login_default: '1', model_provider: 'tessor' }],
    ['an unknown link', 'quarn://other', { login_default: '1', model_provider: 'korb' }],
  ])('reports %s', async (_name, url, detail) => {
    installFakeNative().handlers['plugin:window|set_focus'] = () => null;
    const track = vi.fn();
    registerStartupHooks({ track, handleTessorCallback: async () => false, handleApiKeyLink: async () => {} });
    await dispatchDeepLinks([url]);
    expect(track).toHaveBeenCalledWith('add_model_success', 'app.setting', 'ck', detail);
  });

  // A second start sends the list, then each of its links alone (the order the desktop emits them
  // in); a single link no list carried comes alone.
  it.each([
    {
      name: 'two sign-in callbacks handed over by a second start are one list: the second is skipped',
      events: [
        ['deep-link-new-url', ['quarn://korb-auth/callback?token=t1', 'quarn://korb-auth/callback?token=t2']],
        ['deep-link-received', 'quarn://korb-auth/callback?token=t1'],
        ['deep-link-received', 'quarn://korb-auth/callback?token=t2'],
      ],
      tokens: ['t1'],
      reports: 1,
    },
    {
      name: 'a single link without a list is handled alone',
      events: [['deep-link-received', 'quarn://korb-auth/callback?token=t3']],
      tokens: ['t3'],
      reports: 1,
    },
    {
      name: 'the links of two second starts are two lists',
      events: [
        ['deep-link-new-url', ['quarn://korb-auth/callback?token=a']],
        ['deep-link-received', 'quarn://korb-auth/callback?token=a'],
        ['deep-link-new-url', ['quarn://korb-auth/callback?token=a']],
        ['deep-link-received', 'quarn://korb-auth/callback?token=a'],
      ],
      tokens: ['a', 'a'],
      reports: 2,
    },
  ])('$name', async ({ events, tokens, reports }) => {
    const fake = installFakeNative();
    fake.handlers['plugin:window|set_focus'] = () => null;
    const korb = vi.fn(async (_token: string) => true);
    const track = vi.fn();
    registerStartupHooks({ handleKorbCallback: korb, track });
    const unlisten: UnlistenFn[] = [];
    subscribeDeepLinks(unlisten, () => true);
    await vi.waitFor(() => expect(unlisten).toHaveLength(2));
    for (const [event, payload] of events) fake.emit(event as string, payload);
    await vi.waitFor(() => expect(track).toHaveBeenCalledTimes(reports));
    await new Promise((r) => setTimeout(r, 0));
    expect(korb.mock.calls.map((c) => c[0])).toEqual(tokens);
    expect(track).toHaveBeenCalledTimes(reports);
    unlisten.forEach((fn) => fn());
  });

  it('a failed sign-in does not stop the next one', async () => {
    installFakeNative().handlers['plugin:window|set_focus'] = () => null;
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const korb = vi.fn().mockRejectedValueOnce(new Error('network')).mockResolvedValue(true);
    registerStartupHooks({ handleKorbCallback: korb });
    await dispatchDeepLinks(['quarn://korb-auth/callback?token=a', 'quarn://korb-auth/callback?token=b']);
    expect(korb).toHaveBeenCalledTimes(2);
  });
});

describe('page-wide error filters', () => {
  it.each([
    [["[QUARN] Couldn't find callback id 5"], true],
    [["Couldn't find callback id 5"], false],
    [['[QUARN] something else'], false],
    [[{ msg: "[QUARN] Couldn't find callback id" }], false],
  ])('warning %j dropped: %s', (args, dropped) => expect(shouldDropWarning(args)).toBe(dropped));

  it('suppresses only the known harmless rejection', () => {
    expect(shouldSuppressRejection({ stack: 'at itemFromKind', message: 'null is not an object (evaluating x)' })).toBe(true);
    expect(shouldSuppressRejection({ stack: 'at other', message: 'null is not an object' })).toBe(false);
    expect(shouldSuppressRejection(null)).toBe(false);
  });
});

describe('external tools', () => {
  it('asks "which" through the scoped shell entry and retries up to three times', async () => {
    const fake = installFakeNative();
    let n = 0;
    fake.handlers['plugin:shell|execute'] = () => (++n < 3 ? { code: 1, stdout: '' } : { code: 0, stdout: '/usr/bin/code\n' });
    expect(await isToolInstalled({ name: 'Open in VS Code', command: 'code' }, 'linux', 3, 0)).toBe(true);
    expect(fake.callsOf('plugin:shell|execute')).toEqual(Array(3).fill({ program: 'which-command', args: ['code'] }));
  });

  it('counts a tool absent after three empty answers', async () => {
    const fake = installFakeNative();
    fake.handlers['plugin:shell|execute'] = () => ({ code: 0, stdout: '  ' });
    expect(await isToolInstalled({ name: 'Open in Terminal', command: 'open' }, 'windows', 3, 0)).toBe(false);
    expect(fake.callsOf('plugin:shell|execute')[0]).toMatchObject({ program: 'where-command' });
  });
});
