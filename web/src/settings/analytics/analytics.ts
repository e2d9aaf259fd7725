// Usage reports: a handful of events, each one POST of a flat JSON record to the collector. Off
// until the user turns them on in the settings; the collector's address is a setting too, and
// the machine id leaves only as a salted SHA-256 (the salt is random per installation and never
// sent). Reports never change what the user sees.
import { invoke } from '../../shell/native/bridge';
import { keyValueFile } from '../../shell/native/kv-store';
import { appInfo } from '../../shell/native/plugins';
import { createPeristStore } from '../../shell/stores/persist';
import { randomToken } from '../accounts/oauth-state';

export type ReportEventRegion = 'app' | 'app.profile' | 'app.setting';
export type ReportEventType = 'view' | 'ck';

export interface AnalyticsEvent {
  event_id: string;
  element_name: string;
  event_region: string;
  event_type: string;
  event_extra_detail: Record<string, string>;
  user_id?: string;
  screen_resolution: string;
  app_version: string;
  device_os_category: string;
  device_os_version: string;
  device_mid: string;
  mac_id: string;
}

interface AnalyticsSettings {
  enabled: boolean;
  collectorUrl: string;
  setEnabled(enabled: boolean): void;
  setCollectorUrl(url: string): void;
}

export const useAnalyticsSettings = createPeristStore<AnalyticsSettings, Pick<AnalyticsSettings, 'enabled' | 'collectorUrl'>>(
  'analytics-settings',
  (set) => ({
    enabled: false,
    collectorUrl: (import.meta.env.VITE_ANALYTICS_URL ?? '').replace(/\/+$/, ''),
    setEnabled: (enabled) => set({ enabled }),
    setCollectorUrl: (url) => set({ collectorUrl: url.trim().replace(/\/+$/, '') }),
  }),
  { partialize: (s) => ({ enabled: s.enabled, collectorUrl: s.collectorUrl }) },
);

const SALT_KEY = 'analytics-device-salt';

export function getPlatformInfo(userAgent: string): string {
  const nt = /Windows NT (\d+\.\d+)/.exec(userAgent);
  if (nt) {
    const names: Record<string, string> = {
      '10.0': 'Windows 10/11 or Server 2016/2019/2022',
      '6.3': 'Windows 8.1',
      '6.2': 'Windows 8',
      '6.1': 'Windows 7',
    };
    return names[nt[1]] ?? `Windows NT ${nt[1]}`;
  }
  const mac = /Mac OS X (\d+)[_.](\d+)(?:[_.](\d+))?/.exec(userAgent);
  if (mac) return `macOS ${[mac[1], mac[2], mac[3]].filter((p) => p !== undefined).join('.')}`;
  const android = /Android ([\d.]+)/.exec(userAgent);
  if (android) return `Android ${android[1]}`;
  return 'Unknown';
}

async function sha256Hex(text: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

class ReportEventParamsGetter {
  private machineId: string | null = null;

  // The machine id as SHA-256 of this installation's salt and the id; empty when unknown.
  async getMachineId(): Promise<string> {
    if (this.machineId !== null) return this.machineId;
    try {
      const id = await invoke<string | null>('plugin:machine-uid|get_machine_uid');
      if (!id) return '';
      const file = keyValueFile();
      let salt = await file.get<string>(SALT_KEY);
      if (typeof salt !== 'string' || salt.length < 32) {
        salt = randomToken(43);
        await file.set(SALT_KEY, salt);
      }
      this.machineId = await sha256Hex(`${salt}:${id}`);
      return this.machineId;
    } catch {
      return '';
    }
  }

  getScreenResolution(): string {
    if (typeof window === 'undefined' || !window.screen) return '';
    const r = window.devicePixelRatio || 1;
    return `${Math.round(window.screen.width * r)}x${Math.round(window.screen.height * r)}`;
  }

  getMacId(): string {
    return '';
  }

  resetForTests(): void {
    this.machineId = null;
  }
}

export const reportEventParamsGetterService = new ReportEventParamsGetter();

export const cga = {
  // Sends one report; null (and nothing sent) while reports are off or no collector is set.
  async send(record: Omit<AnalyticsEvent, 'event_id'>): Promise<unknown> {
    const { enabled, collectorUrl } = useAnalyticsSettings.getState();
    if (!enabled || !/^https?:\/\//.test(collectorUrl)) return null;
    const response = await fetch(`${collectorUrl}/api/v1/event/report`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ event_id: crypto.randomUUID(), ...record }),
      signal: AbortSignal.timeout(10_000),
    });
    return response.text();
  },
};

export async function buildReport(
  element: string,
  region: string,
  type: string,
  detail: Record<string, string> = {},
  userId?: string,
): Promise<Omit<AnalyticsEvent, 'event_id'>> {
  const params = reportEventParamsGetterService;
  const [version, mid] = await Promise.all([appInfo.version().catch(() => ''), params.getMachineId()]);
  const record: Omit<AnalyticsEvent, 'event_id'> = {
    element_name: element,
    event_region: region,
    event_type: type,
    event_extra_detail: detail,
    screen_resolution: params.getScreenResolution(),
    app_version: version,
    device_os_category: typeof navigator === 'undefined' ? '' : navigator.platform,
    device_os_version: typeof navigator === 'undefined' ? 'Unknown' : getPlatformInfo(navigator.userAgent),
    device_mid: mid,
    mac_id: params.getMacId(),
  };
  if (userId) record.user_id = userId;
  return record;
}

// Fire-and-forget report; does nothing at all while reports are off.
export function track(element: string, region: string, type: string, detail: Record<string, string> = {}, userId?: string): Promise<void> {
  if (!useAnalyticsSettings.getState().enabled) return Promise.resolve();
  return buildReport(element, region, type, detail, userId)
    .then((record) => cga.send(record))
    .then(
      () => undefined,
      (error) => console.error('report error', error),
    );
}
