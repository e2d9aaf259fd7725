// The window's title bar. The window has no system frame, so the bar drags the window and, where
// the system draws no window buttons (everywhere but macOS), carries minimise, maximise and close.
import { useEffect, useState, type MouseEvent } from 'react';
import { Copy, Minus, PanelLeft, PanelRight, Square, X } from 'lucide-react';
import { HostService } from '../native/host-service';
import { windowOps } from '../native/plugins';
import { useGlobalStore } from '../stores/global-store';
import { useWorkspaceStore } from '../stores/workspace-store';
import { ProjectMenu } from './ProjectMenu';
import { RestartToUpdatesButton } from '../../update/UpdateEntry';
import { workspaceSlots } from '../workspace/slots';

function startDrag(e: MouseEvent) {
  if (e.button !== 0) return;
  if ((e.target as HTMLElement).closest('[data-no-drag]')) return;
  windowOps.startDragging().catch(() => {});
}

function PanelButtons() {
  const isConversationCollapsed = useGlobalStore((s) => s.isConversationCollapsed);
  const isSidebarCollapsed = useGlobalStore((s) => s.isSidebarCollapsed);
  const toggleConversation = useGlobalStore((s) => s.toggleConversationCollapsed);
  const togglePreview = useGlobalStore((s) => s.toggleSidebarCollapsed);
  return (
    <div className="titlebar-group" data-no-drag>
      {workspaceSlots.TitleBarButtons && <workspaceSlots.TitleBarButtons />}
      <button
        className="icon-button"
        title="Toggle Conversation"
        aria-label="Toggle Conversation"
        aria-pressed={!isConversationCollapsed}
        onClick={toggleConversation}
      >
        <PanelLeft size={15} strokeWidth={isConversationCollapsed ? 1.5 : 2.2} />
      </button>
      <button
        className="icon-button"
        title="Toggle Preview"
        aria-label="Toggle Preview"
        aria-pressed={!isSidebarCollapsed}
        onClick={togglePreview}
      >
        <PanelRight size={15} strokeWidth={isSidebarCollapsed ? 1.5 : 2.2} />
      </button>
    </div>
  );
}

function WindowButtons() {
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    let live = true;
    const refresh = () =>
      HostService.isWindowMaximized()
        .then((m) => live && setMaximized(m))
        .catch((error) => console.error('Failed to initialize maximized state:', error));
    refresh();
    const unlisten: (() => void)[] = [];
    Promise.all([HostService.onWindowResized(refresh), HostService.onWindowMoved(refresh)])
      .then((fns) => (live ? unlisten.push(...fns) : fns.forEach((f) => f())))
      .catch((error) => console.error('Failed to setup window listeners:', error));
    return () => {
      live = false;
      unlisten.forEach((f) => f());
    };
  }, []);

  const minimize = () => HostService.minimizeWindow().catch((error) => console.error('Failed to minimize window:', error));
  const toggleMaximize = () =>
    (maximized ? HostService.unmaximizeWindow() : HostService.maximizeWindow())
      .then(() => HostService.isWindowMaximized().then(setMaximized))
      .catch((error) => console.error('Failed to toggle maximize:', error));
  const close = () => HostService.closeWindow().catch((error) => console.error('Failed to close window:', error));

  return (
    <div className="titlebar-group window-buttons" data-no-drag>
      <button className="window-button" title="Minimize" aria-label="Minimize" onClick={minimize}>
        <Minus size={14} />
      </button>
      <button
        className="window-button"
        title={maximized ? 'Restore' : 'Maximize'}
        aria-label={maximized ? 'Restore' : 'Maximize'}
        onClick={toggleMaximize}
      >
        {maximized ? <Copy size={12} /> : <Square size={12} />}
      </button>
      <button className="window-button close" title="Close" aria-label="Close" onClick={close}>
        <X size={14} />
      </button>
    </div>
  );
}

export function TitleBar() {
  const workspaceName = useWorkspaceStore((s) => s.workspaceName);
  const ownButtons = HostService.getOsSync() !== 'macos';
  return (
    <header
      className={ownButtons ? 'titlebar' : 'titlebar titlebar-overlay'}
      onMouseDown={startDrag}
      data-testid="titlebar"
    >
      <div className="titlebar-left">
        {ownButtons && <span className="app-mark" aria-hidden />}
        {workspaceName && <ProjectMenu />}
      </div>
      <div className="titlebar-drag" />
      <div className="titlebar-right">
        <RestartToUpdatesButton />
        {workspaceName && <PanelButtons />}
        {ownButtons && <WindowButtons />}
      </div>
    </header>
  );
}
