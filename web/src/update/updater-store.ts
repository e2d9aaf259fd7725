// The update flow of a window: checks, the background download, and the installation that
// restarts the program. Not persisted; every window has its own store and its own automatic
// check. On Windows the commands carry the suffix "_windows" (the cached-installer set); elsewhere
// the generic set runs.
import { create } from 'zustand';
import { invoke } from '../shell/native/bridge';
import { HostService } from '../shell/native/host-service';

export interface UpdateInfo {
  version: string;
  notes: string;
}

export interface UpdateCheckResult {
  updateAvailable: boolean;
  currentVersion: string;
  latestVersion: string;
  updateInfo: UpdateInfo | null;
}

export interface DownloadedUpdateInfo {
  available: boolean;
  version: string;
  file_path: string | null;
  file_size: number | null;
  download_time: string | null;
  message: string;
}

export type UpdateCheckSource = 'manual' | 'auto';

export const CACHED_UPDATE_NOTES = 'Previously downloaded update ready for installation';
export const AUTO_CHECK_DELAY_MS = 10_000;
export const RESTART_TIMEOUT_MS = 5_000;

interface UpdaterState {
  isChecking: boolean;
  isDownloading: boolean;
  isInstalling: boolean;
  updateInfo: UpdateCheckResult | null;
  downloadedUpdateInfo: DownloadedUpdateInfo | null;
  error: string | null;
  backgroundDownloadComplete: boolean;
  updateCheckSource: UpdateCheckSource | null;
  checkForUpdates: (options?: { source?: UpdateCheckSource }) => Promise<UpdateCheckResult>;
  startBackgroundDownload: () => Promise<DownloadedUpdateInfo>;
  getDownloadedUpdateInfo: () => Promise<DownloadedUpdateInfo>;
  installFromCache: () => Promise<string>;
  initializeAutoCheck: () => void;
  resetState: () => void;
}

const initial = {
  isChecking: false,
  isDownloading: false,
  isInstalling: false,
  updateInfo: null,
  downloadedUpdateInfo: null,
  error: null,
  backgroundDownloadComplete: false,
  updateCheckSource: null,
} satisfies Partial<UpdaterState>;

function command(name: 'check_for_updates' | 'download_update_background' | 'install_downloaded_update'): string {
  return HostService.getOsSync() === 'windows' ? `${name}_windows` : name;
}

// Native failures arrive as plain texts and are kept as they are; only a failure without any text
// takes the store's fallback.
function messageOf(error: unknown, fallback: string): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string' && error !== '') return error;
  return fallback;
}

export const useUpdaterStore = create<UpdaterState>()((set, get) => ({
  ...initial,

  async checkForUpdates({ source = 'manual' } = {}) {
    const s = get();
    if (s.isChecking) {
      if (s.updateInfo) return s.updateInfo;
      throw new Error('Update check already in progress');
    }
    if (s.isDownloading) {
      if (s.updateInfo) return s.updateInfo;
      throw new Error('Download already in progress');
    }
    set({ isChecking: true, error: null, updateCheckSource: source });
    try {
      const result = await invoke<UpdateCheckResult>(command('check_for_updates'));
      set({ isChecking: false, updateInfo: result, error: null });
      if (result.updateAvailable) {
        if (result.updateInfo?.notes === CACHED_UPDATE_NOTES) {
          const info = await get().getDownloadedUpdateInfo();
          set({ downloadedUpdateInfo: info, backgroundDownloadComplete: info.available });
        } else {
          get()
            .startBackgroundDownload()
            .catch((error) => console.warn('⚠️ [UpdaterStore] Background download failed:', error));
        }
      }
      return result;
    } catch (error) {
      console.error('❌ [Frontend] Update check failed:', error, typeof error, JSON.stringify(error));
      const message = messageOf(error, 'Failed to check for updates');
      console.error('❌ [Frontend] Processed error message:', message);
      set({ isChecking: false, error: message });
      throw error;
    }
  },

  async startBackgroundDownload() {
    const s = get();
    if (s.isDownloading) {
      return (
        s.downloadedUpdateInfo ?? {
          available: false,
          version: '',
          file_path: null,
          file_size: null,
          download_time: null,
          message: 'Download already in progress',
        }
      );
    }
    // The update already downloaded is kept, unless the last check offers a newer one: that one is
    // downloaded, or it would never be installed.
    const offered = s.updateInfo?.updateAvailable ? s.updateInfo.latestVersion : null;
    if (s.backgroundDownloadComplete && s.downloadedUpdateInfo?.available && (!offered || offered === s.downloadedUpdateInfo.version)) {
      return s.downloadedUpdateInfo;
    }
    set({ isDownloading: true, error: null });
    try {
      const info = await invoke<DownloadedUpdateInfo>(command('download_update_background'));
      set({ isDownloading: false, downloadedUpdateInfo: info, backgroundDownloadComplete: info.available });
      return info;
    } catch (error) {
      console.error('❌ [Frontend] Background download failed:', error);
      set({ isDownloading: false, error: messageOf(error, 'Failed to download update') });
      throw error;
    }
  },

  async getDownloadedUpdateInfo() {
    try {
      const info = await invoke<DownloadedUpdateInfo>('get_downloaded_update_info');
      set({ downloadedUpdateInfo: info, backgroundDownloadComplete: info.available });
      return info;
    } catch (error) {
      console.error('❌ [Frontend] Failed to get downloaded update info:', error);
      throw error;
    }
  },

  async installFromCache() {
    set({ isInstalling: true, error: null });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error('Restart timeout - app may have failed to restart')), RESTART_TIMEOUT_MS);
    });
    try {
      await Promise.race([invoke(command('install_downloaded_update')), timeout]);
    } catch (error) {
      console.warn('⚠️ [Frontend] Restart timeout reached, checking if app is still running...');
      set({ isInstalling: false, error: 'Failed to restart application' });
      console.error('❌ [Frontend] Install from cache failed:', error);
      set({ error: messageOf(error, 'Failed to install update') });
      throw error;
    } finally {
      clearTimeout(timer);
    }
    set({ isInstalling: false, backgroundDownloadComplete: false, downloadedUpdateInfo: null });
    return 'Update initiated';
  },

  initializeAutoCheck() {
    try {
      setTimeout(() => {
        void (async () => {
          try {
            await get().getDownloadedUpdateInfo();
            await get().checkForUpdates({ source: 'auto' });
          } catch (error) {
            const e = error as { message?: string; stack?: string; name?: string } | undefined;
            console.error('❌❌❌ [UpdaterStore] Auto-update check FAILED:', error);
            console.error('❌ [UpdaterStore] Error details:', { message: e?.message, stack: e?.stack, type: e?.name ?? typeof error });
          }
        })();
      }, AUTO_CHECK_DELAY_MS);
    } catch (error) {
      console.error('═'.repeat(55));
      console.error('❌❌❌ [UpdaterStore] initializeAutoCheck() THREW ERROR', error);
      console.error('═'.repeat(55));
    }
  },

  resetState() {
    set({ ...initial });
  },
}));
