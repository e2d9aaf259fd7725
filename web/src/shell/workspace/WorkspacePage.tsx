// The page of every window: the worker strip, the welcome page while the window has no project,
// the conversation side with one view per worker, and the preview side.
import { createContext, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { Group, Panel, Separator } from 'react-resizable-panels';
import { Loader2, PanelsTopLeft } from 'lucide-react';
import { invoke, listen, currentWindowLabel } from '../native/bridge';
import { HostService } from '../native/host-service';
import { appMenuService, recentMenuItems } from '../app/app-menu';
import { openNewWindow, openProject } from '../app/ProjectMenu';
import { whenHydrated } from '../stores/persist';
import { saveLastProject } from '../stores/last-project';
import { useAgentStore } from '../stores/agent-store';
import { useGlobalStore } from '../stores/global-store';
import { useRecentStore } from '../stores/recent-store';
import { useWindowsStore } from '../stores/windows-store';
import { useWorkerStore } from '../stores/worker-store';
import { useWorkspaceStore } from '../stores/workspace-store';
import { addBuiltInWorkers, ensureCurrentWorker } from './built-in-workers';
import { ConversationHeader } from './ConversationHeader';
import { openSettings } from '../../settings/dialog/settings-dialog-store';
import { ProfileDialogProvider, useProfileDialog } from './profile-context';
import { workspaceSlots, type ChatPanelHandle } from './slots';
import { WelcomePage } from './WelcomePage';
import { useFadeOut } from '../../chat/views/fade-out';
import { WorkerStrip } from './WorkerStrip';
import { conversationStage, frameLayout, type ConversationStage } from './frame-layout';

export const ConversationWidthContext = createContext<{ width: number; stage: ConversationStage }>({
  width: 0,
  stage: 'mobile',
});

function isMainWindow(): boolean {
  try {
    return currentWindowLabel() === 'main';
  } catch {
    // A window whose label cannot be read counts as the main one.
    return true;
  }
}

function useElementWidth<T extends HTMLElement>(): [React.RefObject<T | null>, number] {
  const ref = useRef<T>(null);
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    // A hidden element measures 0: the views keep the width they were last shown at.
    const ro = new ResizeObserver(([entry]) => {
      if (entry.contentRect.width > 0) setWidth(entry.contentRect.width);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return [ref, width];
}

function NoPanels() {
  const global = useGlobalStore.getState();
  return (
    <div className="no-panels" data-testid="no-panels">
      <PanelsTopLeft size={28} />
      <h2>No Panels Visible</h2>
      <p>Use the buttons below to open Conversation or Preview</p>
      <div className="dialog-buttons">
        <button className="button" onClick={() => global.setIsConversationCollapsed(false)}>
          Open Conversation
        </button>
        <button className="button" onClick={() => global.setIsSidebarCollapsed(false)}>
          Open Preview
        </button>
      </div>
    </div>
  );
}

function usePageDuties(isMain: boolean) {
  const currentWorkspace = useWorkspaceStore((s) => s.currentWorkspace);
  const recentProjects = useRecentStore((s) => s.recentProjects);

  // The main window starts the list afresh once the stored list has loaded (which would otherwise
  // bring the old list back); this window's own record is written after that.
  const [windowsReady] = useState(() =>
    whenHydrated(useWindowsStore).then(() => {
      if (isMain) useWindowsStore.getState().clearWindows();
    }),
  );

  useEffect(() => {
    void HostService.registerShortcuts({
      onNewWindow: () => void openNewWindow(),
      onOpenFolder: () =>
        void HostService.openFolderDialog()
          .then((folder) => folder && openProject(folder))
          .catch(() => {}),
    });
    return () => void HostService.unregisterShortcuts();
  }, []);

  useEffect(() => {
    const suppress = (e: MouseEvent) => e.preventDefault();
    document.addEventListener('contextmenu', suppress);
    return () => document.removeEventListener('contextmenu', suppress);
  }, []);

  useEffect(() => {
    void appMenuService.appendRecentFolder(
      recentMenuItems(recentProjects.slice().sort((a, b) => b.lastOpened - a.lastOpened)),
    );
  }, [currentWorkspace, recentProjects]);

  useEffect(() => {
    let label = 'main';
    try {
      label = currentWindowLabel();
    } catch {
      // outside the program
    }
    void windowsReady.then(() =>
      useWindowsStore.getState().updateWindow({ label, title: currentWorkspace || 'Untitled' }),
    );
  }, [currentWorkspace, windowsReady]);

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let live = true;
    listen('save-last-project-request', () => {
      const workspace = useWorkspaceStore.getState().currentWorkspace;
      if (!workspace.trim()) return;
      invoke('save_last_project', { workspace }).catch((error) =>
        console.error('Failed to save last project via backend:', error),
      );
    })
      .then((fn) => (live ? (unlisten = fn) : fn()))
      .catch((error) => console.error('Failed to setup save-last-project-request listener:', error));
    const saveLocal = () => {
      const workspace = useWorkspaceStore.getState().currentWorkspace;
      if (workspace.trim()) saveLastProject(workspace);
    };
    window.addEventListener('beforeunload', saveLocal);
    return () => {
      live = false;
      unlisten?.();
      window.removeEventListener('beforeunload', saveLocal);
      saveLocal();
    };
  }, []);
}

function ConversationSide({ welcomeMode, onFirstMessage }: { welcomeMode: boolean; onFirstMessage: () => void }) {
  const workers = useWorkerStore((s) => s.workers);
  const currentWorkerId = useWorkerStore((s) => s.currentWorkerId);
  const handles = useRef(new Map<string, ChatPanelHandle>());
  const [ref, width] = useElementWidth<HTMLDivElement>();
  const ChatPanel = workspaceSlots.ChatPanel;
  return (
    <ConversationWidthContext.Provider value={{ width, stage: conversationStage(width) }}>
      <div className="conversation-side" ref={ref} data-testid="conversation-side">
        {workers
          .filter((w) => !w.agent?.disabled)
          .map((worker) => {
            const current = worker.id === currentWorkerId;
            return (
              <div key={worker.id} className="worker-view" hidden={!current} data-worker-view={worker.id}>
                {!welcomeMode && current && (
                  <ConversationHeader
                    worker={worker}
                    handle={handles.current.get(worker.id)}
                    wide={width > 1120}
                    onOpenSettings={() => openSettings()}
                  />
                )}
                {ChatPanel && (
                  <ChatPanel
                    worker={worker}
                    visible={current}
                    onFirstMessage={onFirstMessage}
                    bindHandle={(h) => (h ? handles.current.set(worker.id, h) : handles.current.delete(worker.id))}
                  />
                )}
              </div>
            );
          })}
      </div>
    </ConversationWidthContext.Provider>
  );
}

function Centered({ children }: { children: ReactNode }) {
  return <div className="centered">{children}</div>;
}

export function WorkspacePage() {
  const isHydrated = useGlobalStore((s) => s.isHydrated);
  const agentsLoading = useAgentStore((s) => s.loading);
  const agents = useAgentStore((s) => s.agents);
  const workerCount = useWorkerStore((s) => s.workers.length);
  const currentWorkerId = useWorkerStore((s) => s.currentWorkerId);
  const hasSwitchedWorkspace = useWorkspaceStore((s) => s.hasSwitchedWorkspace);
  const currentWorkspace = useWorkspaceStore((s) => s.currentWorkspace);
  const conversationCollapsed = useGlobalStore((s) => s.isConversationCollapsed);
  const previewCollapsed = useGlobalStore((s) => s.isSidebarCollapsed);
  const [isMain] = useState(isMainWindow);
  const [previewSlot, setPreviewSlot] = useState<HTMLDivElement | null>(null);
  const [conversationSlot, setConversationSlot] = useState<HTMLDivElement | null>(null);
  const [activated, setActivated] = useState(false);
  const welcomeMode = hasSwitchedWorkspace === 0;

  usePageDuties(isMain);

  useEffect(() => {
    // The stored workers are loaded first, so that they are merged rather than replaced later.
    if (agents.length > 0) void whenHydrated(useWorkerStore).then(() => addBuiltInWorkers(agents));
  }, [agents]);

  useEffect(() => {
    if (!welcomeMode) setActivated(false);
  }, [welcomeMode]);

  const layout = frameLayout({
    isMain,
    welcomeMode,
    activated,
    workerCount,
    conversationCollapsed,
    previewCollapsed,
  });

  // The welcome page fades out (with its blur) as it faded in, and then goes; one that the loading
  // mark stood in for is not shown fading (a restart restores the last project meanwhile).
  const loadingView = !isHydrated || agentsLoading;
  const welcome = useFadeOut(layout.showWelcome && !loadingView ? true : null);

  useEffect(() => {
    if (layout.showStrip) ensureCurrentWorker();
  }, [layout.showStrip, workerCount, currentWorkerId]);

  if (loadingView)
    return (
      <Centered>
        <Loader2 className="spin" size={24} aria-label="Loading" />
      </Centered>
    );

  const onFirstMessage = () => {
    if (!welcomeMode) return;
    setActivated(true);
    useWorkspaceStore.getState().activateWorkspace();
  };
  const PreviewPanel = workspaceSlots.PreviewPanel;

  return (
    <ProfileDialogProvider>
      <div className="workspace" data-testid="workspace" data-welcome={welcomeMode ? 'on' : 'off'}>
        {layout.showStrip && <WorkerStrip />}
        <div className="workspace-body">
          {layout.noPanels && <NoPanels />}
          {/* The group stays mounted while both sides are collapsed: it holds the preview's content. */}
          <div className="panel-frame" hidden={layout.noPanels}>
            <Group orientation="horizontal" className="panel-group">
              {welcome.value && (
                <Panel id="welcome" defaultSize="50" className="welcome-panel">
                  <WelcomePage leaving={welcome.fading} />
                </Panel>
              )}
              {!conversationCollapsed && (
                <Panel id="conversation" defaultSize="40" minSize={320}>
                  <div className="conversation-slot" data-testid="conversation-slot" ref={setConversationSlot} />
                </Panel>
              )}
              {layout.showSeparator && <Separator className="panel-handle" />}
              {!previewCollapsed && (
                <Panel id="preview" minSize={320}>
                  <div className="preview-side" data-testid="preview-side" ref={setPreviewSlot} />
                </Panel>
              )}
              {/* Each worker's chat keeps its session, agent, conversation and draft while the side is collapsed. */}
              <SideHost slot={layout.noPanels || conversationCollapsed ? null : conversationSlot} side="conversation">
                <ConversationSide welcomeMode={welcomeMode} onFirstMessage={onFirstMessage} />
              </SideHost>
              {PreviewPanel && (
                <SideHost slot={layout.noPanels || previewCollapsed ? null : previewSlot} side="preview">
                  <PreviewPanel workspace={currentWorkspace} />
                </SideHost>
              )}
            </Group>
          </div>
        </div>
        <ProfileSide />
      </div>
    </ProfileDialogProvider>
  );
}

// The content of each side stays mounted, and in its place in the document, while the side is
// collapsed: the preview's framed page or terminal keeps its state (moving a frame in the document
// would load it again), and so does each worker's chat with its session and agent process. It
// lies over its panel's slot, following its box, and is hidden while there is no slot. It is a
// child of the panel group's own element, so that a pointer on it near the separator still grabs
// the separator (the group refuses grabs through elements laid over it).
function SideHost({ slot, side, children }: { slot: HTMLDivElement | null; side: 'conversation' | 'preview'; children: ReactNode }) {
  const host = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = host.current;
    const body = el?.parentElement;
    if (!el || !body || !slot) return;
    const place = () => {
      const b = body.getBoundingClientRect();
      const r = slot.getBoundingClientRect();
      el.style.left = `${r.left - b.left}px`;
      el.style.top = `${r.top - b.top}px`;
      el.style.width = `${r.width}px`;
      el.style.height = `${r.height}px`;
    };
    place();
    const observer = new ResizeObserver(place);
    observer.observe(slot);
    observer.observe(body);
    return () => observer.disconnect();
  }, [slot]);
  return (
    <div ref={host} className={`side-host ${side}-host`} data-testid={`${side}-host`} hidden={!slot}>
      {children}
    </div>
  );
}

function ProfileSide() {
  const profile = useProfileDialog();
  const Panel = workspaceSlots.ProfilePanel;
  return profile.isOpen && Panel ? <Panel onClose={profile.closeProfile} /> : null;
}
