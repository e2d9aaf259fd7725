// The session side of a chat panel: it obtains an agent instance and a session from the agent
// service, starts and stops the session's file watchers, replaces the session on "New Chat", a new
// project folder or a changed provider, and takes over a stored session the history list replays.
import { agentEnvFor } from '../../shell/agents/agents';
import { startupHooks } from '../../shell/app/startup-hooks';
import { sleep } from '../../shell/app/sleep';
import { invoke } from '../../shell/native/bridge';
import { AgentService, type InitializeAgentReply } from '../../shell/native/agent-service';
import { acpFileWatcherService, fileWatcherService } from '../../shell/native/file-watcher-service';
import { useAgentStore } from '../../shell/stores/agent-store';
import { useGlobalStore } from '../../shell/stores/global-store';
import type { SessionRecord } from '../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { conversationStore } from '../model/conversation-store';
import { agentStoppedText, checkAuthError, errorText, instanceGone, signInInstanceId } from '../model/text';
import { takesPosition, type SessionDetail } from '../model/types';
import { chainOf, continuedChain } from '../../review/store/snapshot-chain';
import type { ChainLink } from '../../review/store/snapshot-types';
import type { LifecyclePanel } from './panel-parts';
import { useSessionStore } from './session-store';
import { useWorkerSessionMappingStore } from './worker-session-mapping';


export interface HistorySessionRequest {
  sessionId: string;
  agentId: string;
  agentInstanceId: string;
  sourceFilePath?: string;
}

// A session another area of the page created for a worker (the Git installation re-creates the
// Claude Code session).
export interface WorkerSessionUpdate {
  workerId: string;
  sessionId?: string;
  agentId?: string;
  session?: SessionRecord;
}

// The desktop's news of an agent instance ("agent-instance-update"): its process ended on its own.
export interface InstanceUpdate {
  agentInstanceId?: string;
  update?: { agentInstanceUpdate?: string; exitCode?: number | null };
}

export interface CreatedSession {
  record: SessionRecord;
  detail: SessionDetail;
  // Whether the instance was initialized for this session (and ends with it when it is dropped).
  freshInstance: boolean;
}

// Stops every watcher of one session: the desktop's per-session watchers and, when this page
// started them, the operating-system and agent-driven ones.
function stopWatchersOf(sessionId: string): void {
  invoke('stop_file_watchers', { sessionId }).catch((error) => console.warn('[ChatPanel] Failed to stop file watchers:', error));
  for (const set of [fileWatcherService, acpFileWatcherService])
    if (set.activeWatchers.has(sessionId)) void set.stopWatching(sessionId);
}

export class SessionLifecycle {
  private creating = false;
  private newChatRunning = false;
  // The instance the sidecar keeps waiting for a sign-in after it refused a start.
  private signInInstance: string | undefined;
  // Instances of this panel whose agent process ended on its own: none is asked for anything
  // again; the next prompt or New Chat starts a new instance.
  private readonly exited = new Set<string>();
  // The chain of snapshot indexes of the conversation on screen while no session holds it (a start
  // under it failed): the next start under the same conversation goes on with it.
  private heldChain: ChainLink[] | undefined;
  // Counts the worker-session updates taken: a hand-over that a later one overtook while it
  // settled gives way to it.
  private handOvers = 0;

  constructor(private readonly c: LifecyclePanel) {}

  get busy(): boolean {
    return this.creating || this.newChatRunning;
  }

  setSession(session: SessionRecord | undefined, detail?: SessionDetail): void {
    const previous = this.c.state.session?.id;
    if (previous && previous !== session?.id) stopWatchersOf(previous);
    const modes = detail?.modes;
    this.c.patch({
      session,
      sessionDetail: detail,
      availableModes: modes?.availableModes ?? (session ? this.c.state.availableModes : []),
      currentModeId: modes?.currentModeId ?? (session ? this.c.state.currentModeId : undefined),
    });
    if (session) this.c.model.sessionId = session.id;
    useSessionStore.getState().setActiveSession(session);
    this.c.review.bind();
  }

  // Obtains an instance (the current session's, else a fresh one) and a new session on it.
  async createSession(): Promise<CreatedSession> {
    const worker = this.c.worker();
    const agentId = worker?.agent?.id;
    if (!agentId) throw new Error('No current worker available');
    let workspace = useWorkspaceStore.getState().currentWorkspace;
    // An instance that waited for a sign-in after a refused start is tried once before a new one.
    let instanceId: string | undefined = this.c.state.session?.instanceId ?? this.signInInstance;
    this.signInInstance = undefined;
    if (instanceId && this.exited.has(instanceId)) instanceId = undefined;
    let freshInstance = !instanceId;
    if (!instanceId) instanceId = await this.initializeInstance(agentId);
    let opened: Omit<CreatedSession, 'freshInstance'>;
    try {
      opened = await this.openSession(instanceId, agentId, workspace);
    } catch (error) {
      // The instance's process ended without the page having heard of it: a new one takes over.
      if (freshInstance || !instanceGone(error, instanceId)) throw error;
      console.warn('[ChatPanel] The agent instance is gone; starting a new one:', error);
      this.exited.add(instanceId);
      freshInstance = true;
      instanceId = await this.initializeInstance(agentId);
      opened = await this.openSession(instanceId, agentId, workspace);
    }
    // A project opened while the session was made: that session works in the folder left behind,
    // so it goes, and one for the open folder takes its place on the same instance.
    for (let tries = 0; tries < 3; tries++) {
      const now = useWorkspaceStore.getState().currentWorkspace;
      if (now === workspace || !now) break;
      const stale = opened;
      workspace = now;
      opened = await this.openSession(instanceId, agentId, workspace);
      await this.dropSession(stale.record);
    }
    return { ...opened, freshInstance };
  }

  // A new instance of the worker's agent, its initialize reply kept as the agent detail.
  private async initializeInstance(agentId: string): Promise<string> {
    let agentDetail: InitializeAgentReply;
    try {
      agentDetail = await AgentService.initializeAgent(agentId);
    } catch (error) {
      const waiting = signInInstanceId(error);
      if (waiting) {
        this.signInInstance = waiting;
        this.c.patch({ agentDetail: { ...this.c.state.agentDetail, agentInstanceId: waiting } });
      }
      throw error;
    }
    this.c.patch({ agentDetail });
    const instanceId = agentDetail.agentInstanceId;
    if (!instanceId) throw new Error('Missing agent instance ID in initialization response');
    return instanceId;
  }

  // A new session on the instance for `workspace`, mapped to this panel's worker, with its change
  // tracking started.
  private async openSession(instanceId: string, agentId: string, workspace: string): Promise<Omit<CreatedSession, 'freshInstance'>> {
    const env = agentEnvFor(this.c.worker());
    const detail = (await AgentService.newSession({
      agentInstanceId: instanceId,
      agentId,
      projectPath: workspace,
      mcpServers: startupHooks.sessionMcpServers?.() ?? [],
      ...(env ? { env } : {}),
    })) as SessionDetail;
    const record: SessionRecord = { id: detail.sessionId, agentId, status: 'running', instanceId };
    // The session belongs to this panel's worker, whichever worker is on screen by now; Claude
    // Code's transcript is named by this session id too (its adapter announces no other).
    if (workspace) {
      useWorkerSessionMappingStore.getState().addMapping({
        workerId: this.c.workerId,
        sessionId: record.id,
        projectPath: workspace,
        agentType: agentId,
      });
    }
    // The session is offered to the user only once its change tracking has taken the workspace's
    // starting content: an edit of a first prompt sent earlier would have nothing to restore.
    if (workspace) {
      await invoke('start_file_watchers', { sessionId: record.id, workspacePath: workspace, agentId: this.c.workerId }).catch(
        (error) => console.warn('[ChatPanel] Failed to start file watchers:', error),
      );
    }
    return { record, detail };
  }

  // Ends a session nobody takes (its instance stays): its watchers, mapping and the agent's turn.
  private async dropSession(record: SessionRecord): Promise<void> {
    stopWatchersOf(record.id);
    useWorkerSessionMappingStore.getState().removeMapping(this.c.workerId, record.id);
    if (!record.instanceId) return;
    try {
      await AgentService.cancelSession({ agentInstanceId: record.instanceId, sessionId: record.id });
    } catch (error) {
      console.warn('[ChatPanel] Failed to end a dropped session:', error);
    }
  }

  // A start whose result nobody takes any more: its session and watchers go, and so does the
  // instance when it was started for it; nothing of it is left running behind the panel.
  private async dropStart(created: CreatedSession): Promise<void> {
    const { record, freshInstance } = created;
    if (!freshInstance || !record.instanceId) await this.dropSession(record);
    else {
      stopWatchersOf(record.id);
      useWorkerSessionMappingStore.getState().removeMapping(this.c.workerId, record.id);
      try {
        await AgentService.destroyAgent({ agentInstanceId: record.instanceId });
      } catch (error) {
        console.warn('[ChatPanel] Failed to end a dropped start:', error);
      }
    }
    if (this.c.state.agentDetail?.agentInstanceId === record.instanceId && freshInstance) this.c.patch({ agentDetail: undefined });
  }

  private resetConversation(): void {
    this.heldChain = undefined;
    this.c.turns.dropQueue();
    this.c.model.reset(this.c.model.sessionId);
    this.c.patch({ planVisible: false });
  }

  async initializeSession(): Promise<void> {
    this.creating = true;
    this.c.patch({ startError: undefined });
    this.resetConversation();
    try {
      if (!this.c.worker()) return;
      this.c.setStatus('pending');
      try {
        const created = await this.createSession();
        const { record, detail } = created;
        if (!this.c.isCurrentWorker()) {
          // The user moved to another worker meanwhile: this worker starts again when it is
          // current again.
          this.c.updateWorker({ status: this.c.worker()?.session ? 'available' : undefined });
          await this.dropStart(created);
          return;
        }
        this.setSession(record, detail);
        this.c.model.reset(record.id);
        this.c.patch({});
        this.c.updateWorker({ session: record, status: 'available' });
      } catch (error) {
        console.error('[ChatPanel] Failed to start a session:', error);
        this.c.setStatus(checkAuthError(error) ? 'auth_required' : 'unavailable');
        this.c.patch({ startError: errorText(error) });
      }
    } finally {
      this.creating = false;
    }
  }

  // Starts a session when the panel's worker is current and has none yet.
  autoStart(): void {
    const worker = this.c.worker();
    if (!worker?.agent?.id) {
      this.setSession(undefined);
      this.resetConversation();
      return;
    }
    if (this.busy) return;
    const workspace = useWorkspaceStore.getState().currentWorkspace;
    const hasSession = this.c.state.session?.agentId === worker.agent.id;
    if (this.c.model.entries.length === 0 && !hasSession && !this.c.state.startError && workspace && this.c.isCurrentWorker())
      void this.initializeSession();
  }

  // Another try after a failed start: a kept conversation (a failed recreation) stays.
  retryStart(): Promise<void> {
    if (this.busy) return Promise.resolve();
    if (this.c.model.entries.length > 0 && this.c.worker()?.agent?.id === 'claude-code') return this.recreateSessionPreservingHistory();
    return this.initializeSession();
  }

  // "New Chat": the running turn is cancelled at the agent and a new session starts on the same
  // instance.
  async cancelAndCreateSession(): Promise<void> {
    const before = this.c.worker()?.status;
    this.c.setStatus('pending');
    this.newChatRunning = true;
    // A refused new chat leaves the worker as it was, not waiting for a session that never comes.
    const refuse = () => before && this.c.setStatus(before);
    try {
      if (!this.c.worker()?.agent?.id || useAgentStore.getState().agents.length === 0) return refuse();
      if (this.creating) {
        console.warn('Session creation already in progress');
        return refuse();
      }
      const old = this.c.state.session;
      if (old?.instanceId && !this.exited.has(old.instanceId)) {
        try {
          await AgentService.cancelSession({ agentInstanceId: old.instanceId, sessionId: old.id });
          await sleep(50);
        } catch (error) {
          console.warn('[ChatPanel] Cancel before a new chat failed:', error);
        }
      }
      await this.c.turns.stop(true);
      useGlobalStore.getState().setToolCallStepsLoading(false);
      this.resetConversation();
      this.creating = true;
      this.c.patch({ startError: undefined });
      try {
        const { record, detail } = await this.createSession();
        this.setSession(record, detail);
        this.c.model.reset(record.id);
        this.c.patch({});
        this.c.updateWorker({ session: record, status: 'available' });
      } catch (error) {
        console.error('[ChatPanel] Failed to create a new session:', error);
        this.setSession(undefined);
        this.c.setStatus(checkAuthError(error) ? 'auth_required' : 'unavailable');
        this.c.patch({ startError: errorText(error) });
      }
    } finally {
      this.creating = false;
      this.newChatRunning = false;
    }
  }

  // The session the sign-in watch asks for once the agent is signed in: the instance (initialized
  // when there is none yet) drops its current session for a new one. No watchers, no mapping.
  async managerSession(): Promise<void> {
    const worker = this.c.worker();
    const agentId = worker?.agent?.id;
    if (!agentId || this.busy) return;
    this.creating = true;
    try {
      let agentDetail = this.c.state.agentDetail;
      if (!agentDetail?.agentInstanceId) {
        agentDetail = await AgentService.initializeAgent(agentId);
        this.c.patch({ agentDetail });
      }
      const instanceId = agentDetail.agentInstanceId;
      if (!instanceId) throw new Error('Missing agent instance ID in initialization response');
      const old = this.c.state.session;
      if (old) {
        await this.c.review.settle();
        await AgentService.cancelSession({ agentInstanceId: old.instanceId ?? instanceId, sessionId: old.id }).catch((error) =>
          console.warn('[ChatPanel] Cancel before a new session failed:', error),
        );
        this.setSession(undefined);
      }
      const env = agentEnvFor(worker);
      const detail = (await AgentService.newSession({
        agentInstanceId: instanceId,
        agentId,
        projectPath: useWorkspaceStore.getState().currentWorkspace,
        mcpServers: startupHooks.sessionMcpServers?.() ?? [],
        ...(env ? { env } : {}),
      })) as SessionDetail;
      // The conversation on screen stays: the new session goes on with its snapshot index.
      const record = this.underConversation({ id: detail.sessionId, agentId, status: 'running', instanceId }, old);
      this.setSession(record, detail);
      this.c.updateWorker({ session: record, status: 'available' });
    } catch (error) {
      console.error('[ChatPanel] Failed to start a session after the sign-in:', error);
      this.c.setStatus(checkAuthError(error) ? 'auth_required' : 'unavailable');
      this.c.patch({ startError: errorText(error) });
    } finally {
      this.creating = false;
    }
  }

  // A new Claude Code session under the visible conversation (the provider changed).
  async recreateSessionPreservingHistory(): Promise<void> {
    const worker = this.c.worker();
    if (worker?.agent?.id !== 'claude-code') {
      console.error('[ChatPanel] Recreating a session keeps its history only for Claude Code');
      return;
    }
    if (useAgentStore.getState().agents.length === 0 || this.creating) return;
    if (await this.startUnderConversation('[ChatPanel] Failed to recreate the session:')) await this.c.modes.refresh();
  }

  // A stored session is about to be replayed into this panel (the chat history list): the panel
  // starts empty in history mode and holds the loaded session from now on.
  prepareHistorySession(p: HistorySessionRequest): void {
    this.heldChain = undefined;
    this.c.turns.dropQueue();
    this.c.model.reset(p.sessionId);
    // The replay repeats updates this page may have taken in already (the same session loaded
    // before): its plan and its command list, which ends the replay, must pass again.
    this.c.model.clearProcessed();
    this.c.model.startReplay(p.agentId);
    conversationStore.clearSession(p.sessionId);
    this.c.patch({ isStreaming: false, isLoadingPrompt: false, planVisible: false, startError: undefined });
    const record: SessionRecord = {
      id: p.sessionId,
      agentId: p.agentId,
      instanceId: p.agentInstanceId,
      status: 'running',
      sourceFilePath: p.sourceFilePath,
      claudeSessionId: p.sessionId,
    };
    this.setSession(record);
    this.c.updateWorker({ session: record, status: 'available' });
  }

  // The agent would not load the stored session that this panel was prepared for: its reason
  // stands in the chat, where the replay would have been.
  historySessionFailed(p: { sessionId: string; error: string }): void {
    if (this.c.state.session?.id !== p.sessionId) return;
    this.c.model.addAssistantError(p.error);
    this.c.publish();
  }

  // Another area of the page replaced this worker's session: the panel holds the new one, once what
  // the session before reported of its last turn is filed into its own index (the tracking takes
  // reports only for the panel's session). Of updates that overlap a settle, the last one wins.
  async onWorkerSessionUpdated(p: WorkerSessionUpdate): Promise<void> {
    if (p?.workerId !== this.c.workerId || !this.c.isCurrentWorker() || !p.session) return;
    const handOver = ++this.handOvers;
    // A session that took the panel during the settle is settled in its turn.
    let settled: string | undefined;
    while (this.c.state.session && this.c.state.session.id !== p.session.id && this.c.state.session.id !== settled) {
      settled = this.c.state.session.id;
      await this.c.review.settle();
      if (handOver !== this.handOvers) return;
    }
    // The user moved to another worker meanwhile: this panel no longer takes sessions handed to it.
    if (!this.c.isCurrentWorker()) return;
    if (p.session.id === this.c.state.session?.id) return;
    const record = this.underConversation(p.session);
    if (record !== p.session) this.c.updateWorker({ session: record });
    this.setSession(record);
  }

  // A session that replaces the panel's under the conversation on screen goes on with its chain of
  // snapshot indexes, as a start under the conversation does; a session replacing none, or one
  // with no conversation to keep, goes alone.
  private underConversation(record: SessionRecord, before = this.c.state.session): SessionRecord {
    if (!before || this.c.model.entries.length === 0 || record.snapshotChain) return record;
    return this.continuing(record, chainOf(before));
  }

  // `record` taking the conversation on screen over from the sessions of `before`: its first
  // message takes the list's next position.
  private continuing(record: SessionRecord, before: ChainLink[] | undefined, entries = this.c.model.entries): SessionRecord {
    const chain = continuedChain(record.id, entries.filter(takesPosition).length, before);
    return chain.length > 1 ? { ...record, snapshotChain: chain } : record;
  }

  // The edit review moved the chat's chain (a restore cut sessions out of it, or moved where the
  // session's first message stands).
  setSnapshotChain(chain: ChainLink[]): void {
    const session = this.c.state.session;
    if (!session || chain[0]?.sessionId !== session.id) return;
    const next: SessionRecord = { ...session, snapshotChain: chain };
    if (chain.length === 1 && chain[0].from === 0) delete next.snapshotChain;
    this.c.patch({ session: next });
    this.c.updateWorker({ session: next });
    if (useSessionStore.getState().activeSession?.id === next.id) useSessionStore.getState().setActiveSession(next);
  }

  // The session's agent instance is gone (its process ended on its own).
  sessionInstanceExited(): boolean {
    const id = this.c.state.session?.instanceId;
    return !!id && this.exited.has(id);
  }

  // "agent-instance-update": the exit of an instance of this panel is noted; others' are not its.
  onInstanceUpdate(p: InstanceUpdate): void {
    const id = p?.agentInstanceId;
    if (!id || p.update?.agentInstanceUpdate !== 'exit') return;
    const mine = id === this.c.state.session?.instanceId || id === this.c.state.agentDetail?.agentInstanceId || id === this.signInInstance;
    if (mine) this.noteExit(id, p.update.exitCode);
  }

  // The agent process of `instanceId` ended. When it held the panel's session, the running turn
  // ends, the chat says so and keeps its transcript, and the session stays on screen until the
  // next prompt or New Chat starts a new instance. Noted once per instance: the desktop's news
  // and a reply that no longer finds the instance may both tell of it.
  noteExit(instanceId: string, exitCode?: number | null): void {
    if (this.exited.has(instanceId)) return;
    this.exited.add(instanceId);
    console.warn(`[ChatPanel] Agent instance ${instanceId} exited with code ${exitCode ?? 'unknown'}`);
    if (this.signInInstance === instanceId) this.signInInstance = undefined;
    if (this.c.state.agentDetail?.agentInstanceId === instanceId) this.c.patch({ agentDetail: undefined });
    if (this.c.state.session?.instanceId !== instanceId) return;
    this.c.turns.endAfterExit();
    this.c.model.addAssistantError(agentStoppedText(exitCode));
    this.c.publish();
    const status = this.c.worker()?.status;
    if (status === 'streaming' || status === 'pending') this.c.setStatus('available');
  }

  // The next prompt after the session's instance ended: a new instance and session under the
  // conversation on screen, as Retry starts them. Answers whether the session is ready; a failure
  // is shown as a failed start (its error and Retry).
  async restartAfterExit(): Promise<boolean> {
    if (this.busy) return false;
    this.c.setStatus('pending');
    return this.startUnderConversation('[ChatPanel] Failed to start the agent again:');
  }

  // A new instance and session under the conversation on screen, which stays whatever the start's
  // outcome. Without a session the panel cannot go on: a failure is shown as a failed start (the
  // worker says why, and the composer offers another try) instead of waiting for a session that
  // is not coming. Answers whether the session is ready.
  //
  // The new session files its edits into an index of its own, and carries the chat's chain of
  // indexes (`snapshotChain`), so that the review and a restore see the rounds of before and after
  // the start as one chat: the desktop reports the new session's changes under its own id, and a
  // restore of an earlier message must reach the files of both. What the session before reported
  // of its last turn is filed into its own index first.
  private async startUnderConversation(failure: string): Promise<boolean> {
    const entries = this.c.model.entries;
    const before = this.c.state.session;
    const chain = before ? chainOf(before) : this.heldChain;
    this.creating = true;
    if (before) await this.c.review.settle();
    this.setSession(undefined);
    try {
      const created = await this.createSession();
      const record = this.continuing(created.record, chain, entries);
      const { detail } = created;
      this.heldChain = undefined;
      this.setSession(record, detail);
      this.c.model.sessionId = record.id;
      this.c.model.setEntries(entries);
      this.c.patch({ startError: undefined });
      this.c.updateWorker({ session: record, status: 'available' });
      return true;
    } catch (error) {
      console.error(failure, error);
      this.heldChain = chain;
      this.c.model.setEntries(entries);
      this.c.setStatus(checkAuthError(error) ? 'auth_required' : 'unavailable');
      this.c.patch({ startError: errorText(error) });
      return false;
    } finally {
      this.creating = false;
    }
  }

  onClaudeSessionInit(payload: { sessionId?: string; claudeSessionId?: string }): void {
    if (payload?.sessionId && payload.sessionId === this.c.state.session?.id && payload.claudeSessionId)
      this.adoptClaudeSession(payload.claudeSessionId);
  }

  adoptClaudeSession(claudeSessionId: string): void {
    const session = this.c.state.session;
    if (!session) return;
    const next = { ...session, claudeSessionId, sourceFilePath: `${claudeSessionId}.jsonl` };
    this.c.state = { ...this.c.state, session: next };
    this.c.publish();
    // A hidden panel's session is its own worker's; written into the worker on screen it would
    // take that worker's session (and, when that worker is removed, this panel's instance).
    this.c.updateWorker({ session: next });
    const workspace = useWorkspaceStore.getState().currentWorkspace;
    if (workspace && this.c.worker())
      useWorkerSessionMappingStore.getState().addMapping({
        workerId: this.c.workerId,
        sessionId: claudeSessionId,
        projectPath: workspace,
        agentType: this.c.worker()?.agent?.id ?? 'claude-code',
      });
  }

  dispose(): void {
    // A hand-over still settling is given up with the panel.
    this.handOvers++;
    const sessionId = this.c.state.session?.id;
    if (sessionId) stopWatchersOf(sessionId);
  }
}
