import { createHash } from 'node:crypto';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { installFakeNative } from '../../../test/fake-native';
import { getPlatformInfo, reportEventParamsGetterService, track, useAnalyticsSettings } from '../analytics';

describe('usage reports', () => {
  let server: Server;
  let base = '';
  const received: Record<string, unknown>[] = [];

  beforeAll(async () => {
    server = createServer((req, res) => {
      let text = '';
      req.on('data', (c) => (text += c));
      req.on('end', () => {
        if (req.url === '/api/v1/event/report') received.push(JSON.parse(text));
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end('{"ok":true}');
      });
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((r) => server.close(() => r())));

  beforeEach(() => {
    received.length = 0;
    reportEventParamsGetterService.resetForTests();
    const fake = installFakeNative();
    fake.handlers['plugin:machine-uid|get_machine_uid'] = () => 'machine-1234';
    fake.handlers['plugin:app|version'] = () => '0.11.1';
    useAnalyticsSettings.setState({ enabled: false, collectorUrl: base });
  });

  it('sends nothing until turned on, then reaches the collector with a salted machine id', async () => {
    await track('app_launch', 'app', 'view', {}, 'u1');
    expect(received).toEqual([]);

    useAnalyticsSettings.getState().setEnabled(true);
    await track('app_login_success', 'app.profile', 'view', { login_provider: 'korb' }, 'u1');
    await track('app_login_ck', 'app', 'ck', { login_url: 'https://x/login' });
    expect(received).toHaveLength(2);
    const [first, second] = received;
    expect(first).toMatchObject({
      element_name: 'app_login_success',
      event_region: 'app.profile',
      event_type: 'view',
      event_extra_detail: { login_provider: 'korb' },
      user_id: 'u1',
      app_version: '0.11.1',
      mac_id: '',
    });
    expect(first.event_id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(second).not.toHaveProperty('user_id');
    const mid = first.device_mid as string;
    expect(mid).toMatch(/^[0-9a-f]{64}$/);
    expect(JSON.stringify(received)).not.toContain('machine-1234');
    expect(mid).not.toBe(createHash('sha256').update('machine-1234').digest('hex'));
    expect(second.device_mid).toBe(mid);

    useAnalyticsSettings.getState().setEnabled(false);
    await track('app_user_logout', 'app.profile', 'ck', {}, 'u1');
    expect(received).toHaveLength(2);
  });

  it('sends nothing without a collector address', async () => {
    useAnalyticsSettings.setState({ enabled: true, collectorUrl: '' });
    await track('app_launch', 'app', 'view');
    expect(received).toEqual([]);
  });

  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Windows 10/11 or Server 2016/2019/2022'],
    ['Mozilla/5.0 (Windows NT 6.1)', 'Windows 7'],
    ['Mozilla/5.0 (Windows NT 5.1)', 'Windows NT 5.1'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'macOS 10.15.7'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14.2)', 'macOS 14.2'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel)', 'Android 14'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'Unknown'],
  ])('platform of %s is %s', (ua, expected) => {
    expect(getPlatformInfo(ua)).toBe(expected);
  });
});
