// The window's own title, which task bars and window lists show: the program's name, after the
// open project's name when there is one. The window is created without a title (the page draws
// its own title bar), so the page names it.
import { useEffect } from 'react';
import { windowOps } from '../native/plugins';
import { useWorkspaceStore } from '../stores/workspace-store';

export const APP_TITLE = 'Quarn';

export const windowTitle = (workspaceName: string): string =>
  workspaceName.trim() ? `${workspaceName.trim()} - ${APP_TITLE}` : APP_TITLE;

export function useWindowTitle(): void {
  const workspaceName = useWorkspaceStore((s) => s.workspaceName);
  useEffect(() => {
    const title = windowTitle(workspaceName);
    document.title = title;
    windowOps.setTitle(title).catch((error) => console.warn('[App] Failed to set the window title:', error));
  }, [workspaceName]);
}
