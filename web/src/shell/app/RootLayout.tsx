// The root layout of every window: the title bar, the workspace page, the Git installation card
// and the toasts, and the start-up once the first persisted store has loaded.
import { useEffect } from 'react';
import { Toaster } from 'sonner';
import { listenWhileLive, type UnlistenFn } from '../native/bridge';
import { useGlobalStore } from '../stores/global-store';
import { WorkspacePage } from '../workspace/WorkspacePage';
import { workspaceSlots } from '../workspace/slots';
import { appEvents } from './app-events';
import { subscribeCloseRequests } from './close-handling';
import { subscribeDeepLinks } from './deep-links';
import { GitInstallCard } from './GitInstallCard';
import { handleGitInstallCompleted, type GitInstallCompleted } from './git-install-handler';
import { startApp } from './startup';
import { TitleBar } from './TitleBar';
import { useWindowTitle } from './window-title';
import { UpdateCard } from '../../update/UpdateCard';
import { SettingsDialogProvider } from '../../settings/dialog/SettingsDialog';

let started = false;

// Toasts sit above the composer of the visible chat, whose place the composer publishes in
// `--toast-bottom-offset` (sonner's own 24 px without a composer).
const TOAST_OFFSET = { bottom: 'var(--toast-bottom-offset, 24px)', right: '24px' };

export function RootLayout() {
  const isHydrated = useGlobalStore((s) => s.isHydrated);
  useWindowTitle();

  useEffect(() => {
    if (!isHydrated) return;
    if (!started) {
      started = true;
      startApp();
    }
    let live = true;
    const unlisten: UnlistenFn[] = [];
    subscribeDeepLinks(unlisten, () => live);
    listenWhileLive(
      'git-install-completed',
      (payload) => void handleGitInstallCompleted(payload as GitInstallCompleted),
      unlisten,
      () => live,
    );
    // The window's close request: the end is reported and the window destroyed (close-handling.ts).
    subscribeCloseRequests()
      .then((fn) => (live ? unlisten.push(fn) : fn()))
      .catch((error) => console.error('[App] Failed to listen to the close request:', error));
    const onFocus = () => appEvents.emit('window:focus');
    window.addEventListener('focus', onFocus);
    return () => {
      live = false;
      unlisten.forEach((fn) => fn());
      window.removeEventListener('focus', onFocus);
    };
  }, [isHydrated]);

  return (
    <SettingsDialogProvider>
      <div className="app-root" lang="en">
        <TitleBar />
        <main className="app-main">
          <WorkspacePage />
        </main>
        <UpdateCard />
        <GitInstallCard />
        {workspaceSlots.PageHost && <workspaceSlots.PageHost />}
        <Toaster
          position="bottom-right"
          visibleToasts={1}
          duration={2000}
          theme="dark"
          offset={TOAST_OFFSET}
          mobileOffset={TOAST_OFFSET}
        />
      </div>
    </SettingsDialogProvider>
  );
}
