// ChatController: the live state of one worker's chat panel outside React. It obtains an agent
// instance and a session from the agent service, feeds the session's updates into its
// conversation model, runs prompt turns, stops them, and keeps the worker's status in step.
// Views read `getSnapshot()` through `useSyncExternalStore`; every change publishes one new
// snapshot.
//
// Session updates arrive one native event each; they are queued and applied in one batch per
// frame, so that a fast stream costs one render per frame rather than one per chunk. Anything
// that must see the list as the agent left it (a permission request, the end of a turn, Stop)
// applies the queue first.
import { toast } from 'sonner';
import { appEvents } from '../../shell/app/app-events';
import { agentEnvFor } from '../../shell/agents/agents';
import { invoke } from '../../shell/native/bridge';
import { AgentService, type InitializeAgentReply } from '../../shell/native/agent-service';
import { HostService } from '../../shell/native/host-service';
import { useAgentStore } from '../../shell/stores/agent-store';
import { useGlobalStore } from '../../shell/stores/global-store';
import { useWorkerStore, type SessionRecord, type WorkerRecord, type WorkerStatus } from '../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { ConversationModel, globalProcessedUpdates, type ProcessedKeys } from '../model/conversation';
import { checkAuthError, errorText, signInInstanceId } from '../model/text';
import type {
  AttachmentItem,
  ConversationEntry,
  ModeInfo,
  PermissionOption,
  PlanData,
  SessionDetail,
  SessionUpdatePayload,
  ToolCallData,
} from '../model/types';
import {
  buildPromptBlocks,
  messageAttachments,
  ThinkingLevel,
  userMessageText,
  type FileReaders,
  type MentionItem,
  type SubmissionFile,
} from '../composer/prompt-blocks';
import {
  keptOptions,
  permissionRule,
  usePermissionStore,
  withAllowRule,
  type PermissionRequestPayload,
} from '../permissions/permission-store';
import { ReviewController } from '../../review/edits/review-controller';
import { reviewHostFor } from './review-host';
import { useSessionStore } from './session-store';
import { useWorkerSessionMappingStore } from './worker-session-mapping';

export const ChatEvents = {
  ROUND_COMPLETE: 'chat:round-complete',
  STREAMING_ENDED: 'chat:streaming-ended',
  CHECKPOINT_RESTORED: 'chat:checkpoint-restored',
} as const;

export interface ChatSnapshot {
  entries: readonly ConversationEntry[];
  currentInputPlan: PlanData | null;
  planVisible: boolean;
  isStreaming: boolean;
  isLoadingPrompt: boolean;
  session?: SessionRecord;
  sessionDetail?: SessionDetail;
  agentDetail?: InitializeAgentReply;
  currentModeId?: string;
  availableModes: ModeInfo[];
  startError?: string;
  thinking: ThinkingLevel;
  mentions: MentionItem[];
  attachments: AttachmentItem[];
  text: string;
}

export interface Submission {
  text: string;
  files?: SubmissionFile[];
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

const defaultReaders: FileReaders = {
  readText: (path) => HostService.readFileContent(path),
  readBase64: (path) => HostService.readFileAsBase64(path),
  async fetchBlob(url) {
    const response = await fetch(url);
    const blob = await response.blob();
    return { bytes: new Uint8Array(await blob.arrayBuffer()), type: blob.type || response.headers.get('content-type') || undefined };
  },
};

export interface ControllerOptions {
  processed?: ProcessedKeys;
  readers?: FileReaders;
  // How the queued updates are scheduled; tests flush by hand.
  schedule?: (flush: () => void) => void;
  onFirstMessage?: () => void;
  review?: ConstructorParameters<typeof ReviewController>[1];
}

const frame = (flush: () => void) => {
  // A hidden page may never run animation frames; the timer takes over then.
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    flush();
  };
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
  setTimeout(run, 50);
};

export class ChatController {
  readonly model: ConversationModel;
  // The edit review of this panel: tracking, summaries, keep/undo, restore.
  readonly review: ReviewController;
  private snapshot: ChatSnapshot;
  private readonly listeners = new Set<() => void>();
  private queue: SessionUpdatePayload[] = [];
  private flushScheduled = false;
  private creating = false;
  private newChatRunning = false;
  private firstMessageSent = false;
  private modeReports = 0;
  // The instance the sidecar keeps waiting for a sign-in after it refused a start.
  private signInInstance: string | undefined;
  private readonly readers: FileReaders;
  private readonly schedule: (flush: () => void) => void;
  onFirstMessage?: () => void;
  focusInput?: () => void;

  private state: Omit<ChatSnapshot, 'entries' | 'currentInputPlan'> = {
    planVisible: false,
    isStreaming: false,
    isLoadingPrompt: false,
    availableModes: [],
    thinking: ThinkingLevel.None,
    mentions: [],
    attachments: [],
    text: '',
  };

  constructor(
    readonly workerId: string,
    options: ControllerOptions = {},
  ) {
    this.model = new ConversationModel('', { processed: options.processed ?? globalProcessedUpdates });
    this.readers = options.readers ?? defaultReaders;
    this.schedule = options.schedule ?? frame;
    this.onFirstMessage = options.onFirstMessage;
    this.snapshot = this.makeSnapshot();
    this.review = new ReviewController(reviewHostFor(this), options.review);
  }

  // --- the view's side -------------------------------------------------------------------------

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getSnapshot = (): ChatSnapshot => this.snapshot;

  private makeSnapshot(): ChatSnapshot {
    return { ...this.state, entries: this.model.entries, currentInputPlan: this.model.currentInputPlan };
  }

  private publish(): void {
    this.snapshot = this.makeSnapshot();
    for (const fn of [...this.listeners]) fn();
  }

  private patch(p: Partial<ChatController['state']>): void {
    this.state = { ...this.state, ...p };
    this.publish();
  }

  setText(text: string): void {
    if (text !== this.state.text) this.patch({ text });
  }

  setThinking(thinking: ThinkingLevel): void {
    this.patch({ thinking });
  }

  addMention(m: MentionItem): void {
    if (!this.state.mentions.some((x) => x.id === m.id)) this.patch({ mentions: [...this.state.mentions, m] });
  }

  removeMention(id: string): void {
    this.patch({ mentions: this.state.mentions.filter((m) => m.id !== id) });
  }

  // A command's argument hint only stands until the user goes on typing.
  removeCommandHints(): void {
    if (this.state.mentions.some((m) => m.type === 'command')) this.patch({ mentions: this.state.mentions.filter((m) => m.type !== 'command') });
  }

  // Backspace in an empty box takes back the last mention.
  removeLastMention(): void {
    if (this.state.mentions.length > 0) this.patch({ mentions: this.state.mentions.slice(0, -1) });
  }

  addAttachment(a: AttachmentItem): void {
    const dup = this.state.attachments.some((x) => x.name === a.name && (a.size === undefined || x.size === a.size));
    if (!dup) this.patch({ attachments: [...this.state.attachments, a] });
  }

  removeAttachment(id: string): void {
    const gone = this.state.attachments.find((a) => a.id === id);
    if (gone?.path.startsWith('blob:')) URL.revokeObjectURL(gone.path);
    this.patch({ attachments: this.state.attachments.filter((a) => a.id !== id) });
  }

  private clearAttachments(): void {
    for (const a of this.state.attachments) if (a.path.startsWith('blob:')) URL.revokeObjectURL(a.path);
    this.patch({ attachments: [] });
  }

  // --- worker ----------------------------------------------------------------------------------

  worker(): WorkerRecord | undefined {
    return useWorkerStore.getState().getWorker(this.workerId);
  }

  isCurrentWorker(): boolean {
    return useWorkerStore.getState().currentWorkerId === this.workerId;
  }

  private updateWorker(p: Partial<WorkerRecord>): void {
    if (this.worker()) useWorkerStore.getState().updateWorker({ id: this.workerId, ...p });
  }

  private setStatus(status: WorkerStatus): void {
    if (this.worker()?.status !== status) this.updateWorker({ status });
  }

  private setStreaming(on: boolean): void {
    if (this.state.isStreaming === on) return;
    if (on) this.review.beginTurn();
    this.patch({ isStreaming: on });
    useSessionStore.getState().setIsStreaming(on);
    const status = this.worker()?.status;
    if (on && status !== 'streaming') this.setStatus('streaming');
    if (!on && status === 'streaming') this.setStatus('available');
  }

  // --- sessions --------------------------------------------------------------------------------

  private setSession(session: SessionRecord | undefined, detail?: SessionDetail): void {
    const previous = this.state.session?.id;
    if (previous && previous !== session?.id) {
      invoke('stop_file_watchers', { sessionId: previous }).catch((error) =>
        console.warn('[ChatPanel] Failed to stop file watchers:', error),
      );
    }
    const modes = detail?.modes;
    this.patch({
      session,
      sessionDetail: detail,
      availableModes: modes?.availableModes ?? (session ? this.state.availableModes : []),
      currentModeId: modes?.currentModeId ?? (session ? this.state.currentModeId : undefined),
    });
    if (session) this.model.sessionId = session.id;
    useSessionStore.getState().setActiveSession(session);
    this.review.bind();
  }

  // Obtains an instance (the current session's, else a fresh one) and a new session on it.
  async createSession(): Promise<{ record: SessionRecord; detail: SessionDetail }> {
    const worker = this.worker();
    const agentId = worker?.agent?.id;
    if (!agentId) throw new Error('No current worker available');
    const workspace = useWorkspaceStore.getState().currentWorkspace;
    // An instance that waited for a sign-in after a refused start is tried once before a new one.
    let instanceId = this.state.session?.instanceId ?? this.signInInstance;
    this.signInInstance = undefined;
    if (!instanceId) {
      let agentDetail: InitializeAgentReply;
      try {
        agentDetail = await AgentService.initializeAgent(agentId);
      } catch (error) {
        const waiting = signInInstanceId(error);
        if (waiting) {
          this.signInInstance = waiting;
          this.patch({ agentDetail: { ...this.state.agentDetail, agentInstanceId: waiting } });
        }
        throw error;
      }
      this.patch({ agentDetail });
      instanceId = agentDetail.agentInstanceId;
    }
    if (!instanceId) throw new Error('Missing agent instance ID in initialization response');
    const env = agentEnvFor(worker);
    const detail = (await AgentService.newSession({
      agentInstanceId: instanceId,
      agentId,
      projectPath: workspace,
      mcpServers: [],
      ...(env ? { env } : {}),
    })) as SessionDetail;
    const record: SessionRecord = { id: detail.sessionId, agentId, status: 'running', instanceId };
    // The session belongs to this panel's worker, whichever worker is on screen by now; Claude
    // Code's transcript is named by this session id too (its adapter announces no other).
    if (workspace) {
      useWorkerSessionMappingStore.getState().addMapping({
        workerId: this.workerId,
        sessionId: record.id,
        projectPath: workspace,
        agentType: agentId,
      });
    }
    if (workspace) {
      invoke('start_file_watchers', { sessionId: record.id, workspacePath: workspace, agentId: this.workerId }).catch(
        (error) => console.warn('[ChatPanel] Failed to start file watchers:', error),
      );
    }
    return { record, detail };
  }

  private resetConversation(): void {
    this.queue = [];
    this.model.reset(this.model.sessionId);
    this.patch({ planVisible: false });
  }

  async initializeSession(): Promise<void> {
    this.creating = true;
    this.patch({ startError: undefined });
    this.resetConversation();
    try {
      if (!this.worker()) return;
      this.setStatus('pending');
      try {
        const { record, detail } = await this.createSession();
        if (!this.isCurrentWorker()) return;
        this.setSession(record, detail);
        this.model.reset(record.id);
        this.patch({});
        this.updateWorker({ session: record, status: 'available' });
      } catch (error) {
        console.error('[ChatPanel] Failed to start a session:', error);
        this.setStatus(checkAuthError(error) ? 'auth_required' : 'unavailable');
        this.patch({ startError: errorText(error) });
      }
    } finally {
      this.creating = false;
    }
  }

  // Starts a session when the panel's worker is current and has none yet.
  autoStart(): void {
    const worker = this.worker();
    if (!worker?.agent?.id) {
      this.setSession(undefined);
      this.resetConversation();
      return;
    }
    if (this.creating || this.newChatRunning) return;
    const workspace = useWorkspaceStore.getState().currentWorkspace;
    const hasSession = this.state.session?.agentId === worker.agent.id;
    if (this.model.entries.length === 0 && !hasSession && !this.state.startError && workspace && this.isCurrentWorker())
      void this.initializeSession();
  }

  // Another try after a failed start: a kept conversation (a failed recreation) stays.
  retryStart(): Promise<void> {
    if (this.creating || this.newChatRunning) return Promise.resolve();
    if (this.model.entries.length > 0 && this.worker()?.agent?.id === 'claude-code') return this.recreateSessionPreservingHistory();
    return this.initializeSession();
  }

  // "New Chat": the running turn is cancelled at the agent and a new session starts on the same
  // instance.
  async cancelAndCreateSession(): Promise<void> {
    const before = this.worker()?.status;
    this.setStatus('pending');
    this.newChatRunning = true;
    // A refused new chat leaves the worker as it was, not waiting for a session that never comes.
    const refuse = () => before && this.setStatus(before);
    try {
      if (!this.worker()?.agent?.id || useAgentStore.getState().agents.length === 0) return refuse();
      if (this.creating) {
        console.warn('Session creation already in progress');
        return refuse();
      }
      const old = this.state.session;
      if (old?.instanceId) {
        try {
          await AgentService.cancelSession({ agentInstanceId: old.instanceId, sessionId: old.id });
          await sleep(50);
        } catch (error) {
          console.warn('[ChatPanel] Cancel before a new chat failed:', error);
        }
      }
      await this.stopCurrentConversation(true);
      useGlobalStore.getState().setToolCallStepsLoading(false);
      this.resetConversation();
      this.creating = true;
      this.patch({ startError: undefined });
      try {
        const { record, detail } = await this.createSession();
        this.setSession(record, detail);
        this.model.reset(record.id);
        this.patch({});
        this.updateWorker({ session: record, status: 'available' });
      } catch (error) {
        console.error('[ChatPanel] Failed to create a new session:', error);
        this.setSession(undefined);
        this.setStatus(checkAuthError(error) ? 'auth_required' : 'unavailable');
        this.patch({ startError: errorText(error) });
      }
    } finally {
      this.creating = false;
      this.newChatRunning = false;
    }
  }

  // A new Claude Code session under the visible conversation (the provider changed).
  async recreateSessionPreservingHistory(): Promise<void> {
    const worker = this.worker();
    if (worker?.agent?.id !== 'claude-code') {
      console.error('[ChatPanel] Recreating a session keeps its history only for Claude Code');
      return;
    }
    if (useAgentStore.getState().agents.length === 0 || this.creating) return;
    const entries = this.model.entries;
    this.creating = true;
    this.setSession(undefined);
    try {
      const { record, detail } = await this.createSession();
      this.setSession(record, detail);
      this.model.sessionId = record.id;
      this.model.setEntries(entries);
      this.patch({});
      this.updateWorker({ session: record, status: 'available' });
      await this.refreshModes();
    } catch (error) {
      console.error('[ChatPanel] Failed to recreate the session:', error);
      this.model.setEntries(entries);
      // Without a session the panel cannot go on: the worker says why, and the composer offers
      // another try instead of waiting for a session that is not coming.
      this.setStatus(checkAuthError(error) ? 'auth_required' : 'unavailable');
      this.patch({ startError: errorText(error) });
    } finally {
      this.creating = false;
    }
  }

  // Stop: the turn ends here; the agent is told unless the caller already did. Telling the agent
  // also answers its open permission questions of the session with "cancelled", so none is left
  // waiting on a card nobody can answer any more.
  async stopCurrentConversation(skipServiceCancel = false): Promise<void> {
    const session = this.state.session;
    if (!session) return;
    this.flushUpdates();
    const wasStreaming = this.state.isStreaming;
    this.patch({ isLoadingPrompt: false });
    this.setStreaming(false);
    useGlobalStore.getState().setToolCallStepsLoading(false);
    // What the stopped turn changed is put back (in the background, under the index lock).
    if (wasStreaming) void this.review.onStop(this.turnUserPosition());
    this.model.stop(wasStreaming);
    usePermissionStore.getState().closeSession(session.id);
    this.publish();
    if (skipServiceCancel) return;
    if (!session.instanceId) {
      console.warn('[ChatPanel] No agent instance to cancel');
      return;
    }
    try {
      await AgentService.cancelSession({ agentInstanceId: session.instanceId, sessionId: session.id });
    } catch (error) {
      console.warn('[ChatPanel] Cancel failed (instance may be destroyed):', error);
    }
  }

  // --- turns -----------------------------------------------------------------------------------

  isBusy(): boolean {
    return this.worker()?.status === 'pending' || this.state.session?.status !== 'running';
  }

  // Whether a submission would send anything: text, a mention or a file.
  private hasContent(submission: Submission): boolean {
    return submission.text.trim() !== '' || this.state.mentions.length > 0 || (submission.files?.length ?? 0) > 0 || this.state.attachments.length > 0;
  }

  async send(submission: Submission): Promise<void> {
    // Nothing to send changes nothing: the welcome view stays and a stopped turn stays stopped.
    if (!this.hasContent(submission)) return;
    if (this.isBusy() || this.state.isStreaming) {
      toast('Processing, please wait...');
      return;
    }
    globalProcessedUpdates.clear();
    this.model.beginRound();
    this.patch({ text: '', planVisible: false });
    if (!this.firstMessageSent) {
      this.firstMessageSent = true;
      this.onFirstMessage?.();
    }
    await this.review.keepAllBeforeSend();
    await this.runPrompt(submission);
  }

  private async runPrompt(submission: Submission): Promise<void> {
    const session = this.state.session;
    const files = [...(submission.files ?? []), ...this.attachmentFiles()];
    const mentions = this.state.mentions;
    if (!session) return;
    if (!submission.text.trim() && mentions.length === 0 && files.length === 0) return;
    if (session.status !== 'running') return;
    this.setStatus('pending');
    this.model.addUserMessage(userMessageText(submission.text, mentions), messageAttachments(files));
    this.patch({ isLoadingPrompt: true });
    this.setStreaming(true);
    try {
      const prompt = await buildPromptBlocks(
        { text: submission.text, mentions, files, thinking: this.state.thinking },
        this.readers,
      );
      this.patch({ mentions: [] });
      await AgentService.sendMessage({ agentInstanceId: session.instanceId, sessionId: session.id, prompt });
      this.endTurn();
      if (this.state.session?.id === session.id) this.setStatus('available');
    } catch (error) {
      console.error('[ChatPanel] Prompt failed:', error);
      this.flushUpdates();
      if (checkAuthError(error)) {
        this.setStatus('auth_required');
        this.model.addAssistantError('Authentication required');
      } else {
        this.model.addAssistantError(errorText(error));
      }
      this.endTurn();
    } finally {
      this.clearAttachments();
      this.patch({ isLoadingPrompt: false });
    }
  }

  private attachmentFiles(): SubmissionFile[] {
    return this.state.attachments.map((a) => ({
      type: 'file',
      url: a.path.startsWith('data:') || a.path.startsWith('blob:') ? a.path : `file://${a.path}`,
      filename: a.name,
      path: a.path,
      name: a.name,
      ...(a.isClipboardImage ? { isClipboardImage: true } : {}),
      ...(a.imageData ? { imageData: a.imageData } : {}),
    }));
  }

  private endTurn(): void {
    this.flushUpdates();
    this.setStreaming(false);
    this.model.endTurn();
    this.publish();
    appEvents.emit(ChatEvents.STREAMING_ENDED, { sessionId: this.state.session?.id });
    this.review.onStreamingEnded();
  }

  async rerun(): Promise<void> {
    const message = this.model.takeBackStoppedRound();
    if (!message) {
      console.warn('[ChatPanel] Nothing to rerun');
      return;
    }
    globalProcessedUpdates.clear();
    this.model.beginRound();
    this.publish();
    const files: SubmissionFile[] = (message.attachments ?? []).map((a) => ({
      type: 'file',
      name: a.name,
      path: a.path,
      url: a.path.startsWith('data:') || a.path.startsWith('blob:') ? a.path : `file://${a.path}`,
    }));
    await this.runPrompt({ text: message.content, files });
  }

  // --- events ----------------------------------------------------------------------------------

  onSessionUpdate(payload: SessionUpdatePayload): void {
    const sessionId = this.state.session?.id;
    if (!sessionId || payload?.response?.sessionId !== sessionId) return;
    this.queue.push(payload);
    if (!this.flushScheduled) {
      this.flushScheduled = true;
      this.schedule(() => this.flushUpdates());
    }
  }

  flushUpdates(): void {
    this.flushScheduled = false;
    if (this.queue.length === 0) return;
    const batch = this.queue;
    this.queue = [];
    let changed = false;
    for (const payload of batch) {
      const result = this.model.intake(payload);
      changed ||= result.changed;
      if (result.planShown) this.state = { ...this.state, planVisible: true };
      if (result.modeReported) {
        changed = true;
        this.modeReports++;
        if (result.modeId) this.state = { ...this.state, currentModeId: result.modeId };
        void this.refreshModes();
      }
      if (result.claudeSessionId) this.adoptClaudeSession(result.claudeSessionId);
    }
    if (changed) {
      this.publish();
      this.review.tracker.onEntriesChanged(this.model.entries);
    }
  }

  onPermissionRequest(payload: PermissionRequestPayload): void {
    const options = keptOptions(payload.options);
    if (payload.toolCallId) usePermissionStore.getState().addPermission(payload.toolCallId, options, payload.sessionId);
    if (!payload.toolCallId || payload.sessionId !== this.state.session?.id) return;
    this.flushUpdates();
    if (this.model.markWaiting(payload.toolCallId, options)) this.publish();
  }

  // A stored session is about to be replayed into this panel (the chat history list): the panel
  // starts empty in history mode and holds the loaded session from now on.
  prepareHistorySession(p: { sessionId: string; agentId: string; agentInstanceId: string; sourceFilePath?: string }): void {
    this.queue = [];
    this.model.reset(p.sessionId);
    this.model.historyMode = true;
    this.patch({ isStreaming: false, isLoadingPrompt: false, planVisible: false, startError: undefined });
    const record: SessionRecord = {
      id: p.sessionId,
      agentId: p.agentId,
      instanceId: p.agentInstanceId,
      status: 'running',
      sourceFilePath: p.sourceFilePath,
      claudeSessionId: p.sessionId,
    };
    this.setSession(record);
    this.updateWorker({ session: record, status: 'available' });
  }

  onClaudeSessionInit(payload: { sessionId?: string; claudeSessionId?: string }): void {
    if (payload?.sessionId && payload.sessionId === this.state.session?.id && payload.claudeSessionId)
      this.adoptClaudeSession(payload.claudeSessionId);
  }

  private adoptClaudeSession(claudeSessionId: string): void {
    const session = this.state.session;
    if (!session) return;
    const next = { ...session, claudeSessionId, sourceFilePath: `${claudeSessionId}.jsonl` };
    this.state = { ...this.state, session: next };
    this.publish();
    // A hidden panel's session is its own worker's; written into the worker on screen it would
    // take that worker's session (and, when that worker is removed, this panel's instance).
    this.updateWorker({ session: next });
    const workspace = useWorkspaceStore.getState().currentWorkspace;
    if (workspace && this.worker())
      useWorkerSessionMappingStore.getState().addMapping({
        workerId: this.workerId,
        sessionId: claudeSessionId,
        projectPath: workspace,
        agentType: this.worker()?.agent?.id ?? 'claude-code',
      });
  }

  // --- modes -----------------------------------------------------------------------------------

  async refreshModes(): Promise<void> {
    const sessionId = this.state.session?.id;
    if (!sessionId) return;
    const asked = this.modeReports;
    try {
      const reply = (await AgentService.getSessionModes({ sessionId })) as {
        currentModeId?: string;
        availableModes?: ModeInfo[];
      } | null;
      if (!reply || this.state.session?.id !== sessionId) return;
      // A mode the agent reported after this question was asked is newer than the answer.
      const current = asked === this.modeReports ? (reply.currentModeId ?? this.state.currentModeId) : this.state.currentModeId;
      this.patch({ currentModeId: current, availableModes: reply.availableModes ?? this.state.availableModes });
    } catch (error) {
      console.warn('[ChatPanel] Failed to refresh session modes:', error);
    }
  }

  async chooseMode(modeId: string): Promise<void> {
    const sessionId = this.state.sessionDetail?.sessionId ?? this.state.session?.id;
    const previous = this.state.currentModeId;
    if (modeId === previous) return;
    this.patch({ currentModeId: modeId });
    if (!sessionId) return;
    try {
      await AgentService.setSessionMode({ sessionId, modeId });
    } catch (error) {
      console.error('[ChatPanel] Failed to set the session mode:', error);
      // The agent kept its mode: show the one that is in force.
      if (this.state.currentModeId === modeId) this.patch({ currentModeId: previous });
    }
  }

  nextMode(): void {
    const modes = this.state.availableModes;
    if (modes.length < 2) return;
    const i = modes.findIndex((m) => m.id === (this.state.currentModeId ?? modes[0].id));
    void this.chooseMode(modes[(i + 1) % modes.length].id);
  }

  // --- permissions -----------------------------------------------------------------------------

  async answerPermission(tool: ToolCallData, option: PermissionOption): Promise<boolean> {
    const session = this.state.session;
    if (option.kind === 'allow_always') await this.addAllowRule(tool);
    const optionId = option.optionId || option.id;
    if (!session?.agentId || !session.id || !tool.toolCallId || !optionId) {
      console.error('[Permission] Missing values for an answer', { session, tool: tool.toolCallId, optionId });
      return false;
    }
    try {
      await invoke('agent_permission_respond', {
        agentId: session.agentId,
        sessionId: session.id,
        toolCallId: tool.toolCallId,
        optionId,
      });
      usePermissionStore.getState().closePermission(tool.toolCallId);
      return true;
    } catch (error) {
      console.error('[Permission] Answer failed:', error);
      return false;
    }
  }

  private async addAllowRule(tool: ToolCallData): Promise<void> {
    const rule = permissionRule(tool.kind, tool);
    if (!rule) {
      console.warn('[Permission] No rule for tool kind', tool.kind);
      return;
    }
    const adapter = this.worker()?.agent?.adapter;
    if (!adapter) return;
    try {
      const workspace = useWorkspaceStore.getState().currentWorkspace || undefined;
      const settings = await adapter.load(workspace);
      const next = withAllowRule(settings, rule);
      if (next) await adapter.save(next, workspace);
    } catch (error) {
      console.error('[Permission] Failed to save the permission rule:', error);
    }
  }

  // The messagePosition of the running turn's user message.
  turnUserPosition(): number | undefined {
    const entries = this.model.entries;
    for (let i = entries.length - 1; i >= 0; i--) {
      const e = entries[i];
      if (e.type === 'user_message') return e.messagePosition;
    }
    return undefined;
  }

  // Replaces the conversation list from outside the model's own flows (the edit review).
  replaceEntries(entries: readonly ConversationEntry[]): void {
    this.flushUpdates();
    this.model.setEntries(entries);
    this.publish();
  }

  dispose(): void {
    this.review.dispose();
    const sessionId = this.state.session?.id;
    if (sessionId)
      invoke('stop_file_watchers', { sessionId }).catch((error) => console.warn('[ChatPanel] Failed to stop file watchers:', error));
  }
}

