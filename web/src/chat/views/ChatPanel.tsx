// One worker's chat panel: its session, conversation list, plan and composer. Every enabled worker
// has one; hidden panels stay mounted so that each keeps its live session.
import { memo, useContext, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { appEvents } from '../../shell/app/app-events';
import { listen, type UnlistenFn } from '../../shell/native/bridge';
import { useWorkerStore } from '../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { StarterSuggestions } from '../../shell/workspace/StarterSuggestions';
import { ConversationWidthContext } from '../../shell/workspace/WorkspacePage';
import type { ChatPanelProps } from '../../shell/workspace/slots';
import type { SessionUpdatePayload } from '../model/types';
import type { BackupEvent, DeletedEvent, WatcherErrorEvent } from '../../review/tracking/edit-tracker';
import type { PermissionRequestPayload } from '../permissions/permission-store';
import type { PrepareHistorySession } from '../history/load-history';
import { ChatController, ChatEvents } from '../session/chat-controller';
import type { InstanceUpdate, WorkerSessionUpdate } from '../session/session-lifecycle';
import { attachmentEvents, installPagePaste } from '../composer/page-paste';
import { ChatControllerContext, ChatSessionIdContext, isNarrowChat } from './chat-context';
import { Composer, type ComposerHandle } from './Composer';
import { ConversationList } from './ConversationList';
import { loadRichMarkdown } from './Markdown';
import { EditsPanel } from '../../review/views/EditsPanel';
import { PlanPanel } from './PlanPanel';
import { useFadeOut } from './fade-out';
import { useModelChoice } from './SessionControls';
import './chat.css';

const List = memo(ConversationList);

function useNativeEvents(controller: ChatController) {
  useEffect(() => {
    let live = true;
    const unlisten: UnlistenFn[] = [];
    const on = <T,>(event: string, handler: (payload: T) => void) => {
      listen<T>(event, ({ payload }) => handler(payload))
        .then((fn) => (live ? unlisten.push(fn) : fn()))
        .catch((error) => console.error(`[ChatPanel] Failed to listen to ${event}:`, error));
    };
    on<SessionUpdatePayload>('agent-session-update', (p) => controller.onSessionUpdate(p));
    on<PermissionRequestPayload>('agent-permission-request', (p) => controller.onPermissionRequest(p));
    on<{ sessionId?: string; claudeSessionId?: string }>('claude-session-init', (p) => controller.onClaudeSessionInit(p));
    on<InstanceUpdate>('agent-instance-update', (p) => controller.onInstanceUpdate(p));
    on<BackupEvent>('file-backup-created', (p) => controller.review.tracker.onBackupCreated(p));
    on<DeletedEvent>('file-deleted', (p) => void controller.review.tracker.onFileDeleted(p));
    on<WatcherErrorEvent>('file-watcher-error', (p) => controller.review.tracker.onWatcherError(p));
    const offStop = appEvents.on('stop-streaming', () => {
      if (controller.isCurrentWorker()) void controller.stopCurrentConversation();
    });
    const offHistory = appEvents.on('prepare-history-session', (p) => {
      if (controller.isCurrentWorker()) controller.prepareHistorySession(p as PrepareHistorySession);
    });
    const offHistoryFailed = appEvents.on('history-session-failed', (p) =>
      controller.historySessionFailed(p as { sessionId: string; error: string }),
    );
    // Pasted files and images belong to the composer of the worker on screen.
    const offAttachment = attachmentEvents.on((a) => {
      if (controller.isCurrentWorker()) controller.addAttachment(a);
    });
    const releasePaste = installPagePaste();
    const offWorkerSession = appEvents.on('worker-session-updated', (p) => void controller.onWorkerSessionUpdated(p as WorkerSessionUpdate));
    // The end of this panel's turn closes its round for the edit review.
    const offEnded = appEvents.on(ChatEvents.STREAMING_ENDED, (p) => {
      const sessionId = (p as { sessionId?: string } | undefined)?.sessionId;
      if (sessionId && sessionId === controller.getSnapshot().session?.id) controller.review.onStreamingEnded();
    });
    return () => {
      live = false;
      unlisten.forEach((fn) => fn());
      offStop();
      offHistory();
      offHistoryFailed();
      offWorkerSession();
      offEnded();
      offAttachment();
      releasePaste();
    };
  }, [controller]);
}

// How long after a chat panel mounts the math and highlighting chunk is loaded, ms.
const RICH_MARKDOWN_DELAY_MS = 1500;

export function ChatPanel({ worker, visible, bindHandle, onFirstMessage }: ChatPanelProps) {
  const [controller] = useState(() => new ChatController(worker.id));
  const snap = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const live = useWorkerStore((s) => s.workers.find((w) => w.id === worker.id)) ?? worker;
  const status = live.status;
  const currentWorkerId = useWorkerStore((s) => s.currentWorkerId);
  const workspace = useWorkspaceStore((s) => s.currentWorkspace);
  const { width } = useContext(ConversationWidthContext);
  const composer = useRef<ComposerHandle>(null);
  // Math and highlighting are loaded a while after the chat first shows, not by the first text
  // that needs them: setting their chunk up takes the page a few tens of milliseconds, which
  // would otherwise fall on that text's frame (a stored conversation opened from the history).
  useEffect(() => {
    const timer = setTimeout(() => void loadRichMarkdown(), RICH_MARKDOWN_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  // The controller learns the frame's callback and the composer's focus after each commit, never
  // while React renders (a render may be thrown away).
  useEffect(() => {
    controller.onFirstMessage = onFirstMessage;
  }, [controller, onFirstMessage]);
  useEffect(() => {
    controller.focusInput = () => composer.current?.focus();
    return () => {
      controller.focusInput = undefined;
    };
  }, [controller]);

  useNativeEvents(controller);

  useEffect(() => {
    bindHandle({
      stopCurrentConversation: () => controller.stopCurrentConversation(),
      cancelAndCreateSession: () => controller.cancelAndCreateSession(),
    });
    return () => bindHandle(null);
  }, [bindHandle, controller]);

  useEffect(() => () => controller.dispose(), [controller]);

  useEffect(() => {
    controller.autoStart();
  }, [controller, workspace, currentWorkerId, worker.agent?.id]);

  useModelChoice(worker.id, snap, currentWorkerId === worker.id);

  // A changed endpoint or key of the current Claude Code provider needs a new session; the visible
  // conversation stays. The default record has neither of its own: it is the agent's own service.
  const provider = live.currentProvider?.rId === 'default' ? undefined : live.currentProvider;
  const providerKey = provider?.baseUrl || provider?.apiKey ? `${provider?.baseUrl ?? ''}\n${provider?.apiKey ?? ''}` : '';
  useEffect(() => {
    if (!providerKey || live.agent?.id !== 'claude-code' || !controller.isCurrentWorker()) return;
    if (!controller.getSnapshot().session) return;
    void controller.recreateSessionPreservingHistory();
  }, [controller, providerKey, live.agent?.id]);

  // A new project folder gets a new session on the same instance.
  const lastWorkspace = useRef(workspace);
  useEffect(() => {
    if (lastWorkspace.current === workspace) return;
    lastWorkspace.current = workspace;
    if (controller.getSnapshot().session && workspace) void controller.cancelAndCreateSession();
  }, [controller, workspace]);

  const narrow = isNarrowChat(width);
  const compact = width > 0 && width < 600;
  const empty = snap.entries.length === 0;
  const planShown = snap.isStreaming && snap.planVisible && snap.currentInputPlan && snap.currentInputPlan.entries.length > 0 ? snap.currentInputPlan : null;
  const plan = useFadeOut(planShown);
  const composerView = <Composer ref={composer} controller={controller} snap={snap} worker={live} narrow={narrow} />;
  return (
    <ChatControllerContext.Provider value={controller}>
      <ChatSessionIdContext.Provider value={snap.session?.id ?? ''}>
        <div
          className={['chat-panel', empty && 'empty', compact && 'compact'].filter(Boolean).join(' ')}
          data-testid="chat-panel"
          data-worker-id={worker.id}
          data-agent-id={worker.agent?.id}
          data-visible={visible ? 'true' : 'false'}
          data-streaming={snap.isStreaming ? 'true' : undefined}
        >
          <span className="sr-only" data-testid="session-status" data-status={status ?? 'none'} data-session-id={snap.session?.id ?? ''}>
            {status ?? 'none'}
          </span>
          {empty ? (
            <div className="chat-empty">
              {composerView}
              <StarterSuggestions onSubmit={(s) => void controller.send({ text: s.text })} narrow={narrow} />
            </div>
          ) : (
            <>
              <List
                entries={snap.entries}
                plan={snap.currentInputPlan}
                isLoadingPrompt={snap.isLoadingPrompt}
                messageRefs={controller.messageRefs}
                grouper={controller.grouper}
              />
              {plan.value && <PlanPanel plan={plan.value} fading={plan.fading} />}
              <EditsPanel review={controller.review} streaming={snap.isStreaming} />
              {composerView}
            </>
          )}
        </div>
      </ChatSessionIdContext.Provider>
    </ChatControllerContext.Provider>
  );
}
