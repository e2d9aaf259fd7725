// The update entries of the shell: the project menu's entry, whose text follows the update state,
// and the title bar's "Restart to Updates" button once a downloaded update is ready.
import { Loader2 } from 'lucide-react';
import { HostService } from '../shell/native/host-service';
import { MenuItem } from '../shell/app/Menu';
import { useUpdaterStore } from './updater-store';

export type UpdateEntryState = 'restart' | 'downloading' | 'checking' | 'default';

export function useUpdateEntryState(): UpdateEntryState {
  return useUpdaterStore((s) =>
    s.backgroundDownloadComplete && s.downloadedUpdateInfo?.available
      ? 'restart'
      : s.isDownloading
        ? 'downloading'
        : s.isChecking
          ? 'checking'
          : 'default',
  );
}

const ENTRY_TEXT: Record<UpdateEntryState, string> = {
  restart: 'Restart to Updates',
  downloading: 'Downloading Updates...',
  checking: 'Checking for Updates...',
  default: 'Check for Updates...',
};

const text = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function UpdateMenuEntry({ close }: { close: () => void }) {
  const state = useUpdateEntryState();
  const busy = state === 'checking' || state === 'downloading';
  const select = () => {
    close();
    const store = useUpdaterStore.getState();
    if (state === 'restart') {
      store.installFromCache().catch((error) => {
        console.error('Failed to install update:', error);
        void HostService.showMessageDialog('Update Installation Failed', `Failed to install update: ${text(error)}`, 'error');
      });
    } else if (state === 'default') {
      store.checkForUpdates({ source: 'manual' }).catch((error) => {
        console.error('Failed to check for updates:', error);
        void HostService.showMessageDialog('Update Check Failed', `Failed to check for updates: ${text(error)}`, 'error');
      });
    }
  };
  return (
    <MenuItem onSelect={select} disabled={busy} testId="update-entry">
      {busy && <Loader2 size={12} className="spin" />} {ENTRY_TEXT[state]}
    </MenuItem>
  );
}

export function RestartToUpdatesButton() {
  const state = useUpdateEntryState();
  if (state !== 'restart') return null;
  const restart = async () => {
    try {
      await useUpdaterStore.getState().installFromCache();
      setTimeout(() => {
        console.warn('⚠️ App did not restart, forcing page reload...');
        window.location.reload();
      }, 2000);
    } catch (error) {
      window.alert(
        `Failed to install update: ${text(error)}\n\nPlease try clicking the update button again, or restart the app manually to apply the update.`,
      );
    }
  };
  return (
    <button type="button" className="titlebar-update" data-no-drag onClick={() => void restart()}>
      Restart to Updates
    </button>
  );
}
