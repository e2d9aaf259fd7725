// The page's close handling against a real local collector: the end of the application is
// reported by the only window before it is destroyed; a collector that never answers holds the
// window no longer than the limit; a second window reports nothing.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { installFakeNative } from '../../../test/fake-native';

let server: Server;
let base = '';
const received: { name: string; destroyedBefore: boolean }[] = [];
let answer = true;
let destroyed = false;

beforeAll(async () => {
  server = createServer((req, res) => {
    let text = '';
    req.on('data', (c) => (text += c));
    req.on('end', () => {
      received.push({ name: JSON.parse(text).element_name, destroyedBefore: destroyed });
      if (answer) res.end('{}');
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => {
  server.closeAllConnections();
  return new Promise<void>((r) => server.close(() => r()));
});

describe('closing the window', () => {
  it.each([
    ['the only window reports its end, then goes', ['main'], true, ['app_terminate']],
    ['a collector that never answers holds the window only until the limit', ['main'], false, ['app_terminate']],
    ['a second window reports nothing and goes', ['main', 'NewWindow-1'], true, []],
  ])('%s', async (_name, windows, answers, reports) => {
    received.length = 0;
    answer = answers;
    destroyed = false;
    const fake = installFakeNative();
    fake.handlers['plugin:window|get_all_windows'] = () => windows;
    fake.handlers['plugin:machine-uid|get_machine_uid'] = () => 'm-1';
    fake.handlers['plugin:app|version'] = () => '1.0.0';
    fake.handlers['plugin:window|destroy'] = () => {
      destroyed = true;
      return null;
    };
    vi.resetModules();
    const { registerAgentsAndAccounts } = await import('../../../settings/agents-and-accounts');
    registerAgentsAndAccounts();
    const { useAnalyticsSettings } = await import('../../../settings/analytics/analytics');
    useAnalyticsSettings.setState({ enabled: true, collectorUrl: base });
    const { subscribeCloseRequests } = await import('../close-handling');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await subscribeCloseRequests();
    fake.emit('window-close-requested', {});
    await vi.waitFor(() => expect(destroyed).toBe(true), { timeout: 3000 });
    await vi.waitFor(() => expect(received.map((r) => r.name)).toEqual(reports));
    // The report left before the window went.
    expect(received.every((r) => !r.destroyedBefore)).toBe(true);
    expect(fake.callsOf('plugin:window|destroy')).toHaveLength(1);
    if (!answers) expect(error).toHaveBeenCalledWith('❌ [Analytics] Failed to report app close event:', expect.any(Error));
    error.mockRestore();
  });
});
