// The update card in the lower right corner of every window. It shows only the course of a check
// the user started (automatic checks and downloads stay silent): checking, no update, downloading,
// and the prompt to restart once the downloaded update is ready.
import { Loader2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { RESTART_TIMEOUT_MS, useUpdaterStore } from './updater-store';

function AppIcon() {
  return (
    <div className="update-card-icon" aria-hidden="true">
      Q
    </div>
  );
}

export function UpdateCard() {
  const s = useUpdaterStore();
  const [dismissedVersion, setDismissedVersion] = useState<string | null>(null);
  const [restarting, setRestarting] = useState(false);
  const [downloadHidden, setDownloadHidden] = useState(false);
  const [noUpdateAcknowledged, setNoUpdateAcknowledged] = useState(false);
  const wasChecking = useRef(false);
  const wasDownloading = useRef(false);

  useEffect(() => {
    if (s.isChecking && !wasChecking.current && s.updateCheckSource === 'manual') setNoUpdateAcknowledged(false);
    wasChecking.current = s.isChecking;
  }, [s.isChecking, s.updateCheckSource]);
  useEffect(() => {
    if (s.isDownloading && !wasDownloading.current) setDownloadHidden(false);
    wasDownloading.current = s.isDownloading;
  }, [s.isDownloading]);

  if (s.updateCheckSource !== 'manual') return null;

  const restartNow = async () => {
    setRestarting(true);
    try {
      await s.installFromCache();
      setDismissedVersion(s.downloadedUpdateInfo?.version ?? null);
      setTimeout(() => {
        console.warn('⚠️ App did not restart, forcing page reload...');
        window.location.reload();
      }, RESTART_TIMEOUT_MS);
    } catch (error) {
      console.error('Failed to update:', error);
      setRestarting(false);
      const message = useUpdaterStore.getState().error ?? String(error);
      window.alert(
        `Failed to install update: ${message}\n\nPlease try clicking "Restart Now" again, or restart the app manually to apply the update.`,
      );
    }
  };

  if (s.isChecking && !s.isDownloading) {
    return (
      <div className="update-card update-card-small" role="status">
        <Loader2 size={14} className="spin" />
        <span>Checking for Updates...</span>
      </div>
    );
  }
  if (
    s.updateInfo &&
    !s.updateInfo.updateAvailable &&
    !s.isDownloading &&
    !s.downloadedUpdateInfo?.available &&
    !s.error &&
    !noUpdateAcknowledged
  ) {
    return (
      <div className="update-card" role="dialog" aria-label="No Update Available">
        <AppIcon />
        <div className="update-card-body">
          <h3>No Update Available</h3>
          <p>You are using the latest version.</p>
          <div className="update-card-actions">
            <button type="button" className="primary" onClick={() => setNoUpdateAcknowledged(true)}>
              OK
            </button>
          </div>
        </div>
      </div>
    );
  }
  if (s.isDownloading && !s.backgroundDownloadComplete && !downloadHidden) {
    return (
      <div className="update-card update-card-small" role="status">
        <Loader2 size={14} className="spin" />
        <span>Downloading Updates...</span>
        <button type="button" onClick={() => setDownloadHidden(true)}>
          Hide
        </button>
      </div>
    );
  }
  const ready = s.downloadedUpdateInfo;
  if (s.backgroundDownloadComplete && ready?.available && dismissedVersion !== ready.version) {
    return (
      <div className="update-card" role="dialog" aria-label="Update Available">
        <AppIcon />
        <div className="update-card-body">
          <h3>Update Available</h3>
          <p>A new version is available. Restart the app to update.</p>
          <div className="update-card-actions">
            <button type="button" className="primary" disabled={restarting} onClick={() => void restartNow()}>
              {restarting ? (
                <>
                  <Loader2 size={12} className="spin" /> Restarting
                </>
              ) : (
                'Restart Now'
              )}
            </button>
            <button type="button" disabled={restarting} onClick={() => setDismissedVersion(ready.version)}>
              Not Now
            </button>
          </div>
        </div>
      </div>
    );
  }
  return null;
}
