// The turns of a chat panel: a submission becomes a user message and a `service_prompt` call, the
// session's updates stream into the conversation model while the turn runs, and Stop ends it.
//
// Session updates arrive one native event each; they are queued and applied in one batch per
// frame, so that a fast stream costs one render per frame rather than one per chunk (a stored
// session's replay is shown once its flood settles, REPLAY_HOLD_MS). Anything
// that must see the list as the agent left it (a permission request, the end of a turn, Stop)
// applies the queue first.
import { toast } from 'sonner';
import { appEvents } from '../../shell/app/app-events';
import { AgentService } from '../../shell/native/agent-service';
import { useGlobalStore } from '../../shell/stores/global-store';
import { globalProcessedUpdates } from '../model/conversation';
import { conversationStore } from '../model/conversation-store';
import { checkAuthError, errorText, instanceGone } from '../model/text';
import type { SessionUpdatePayload } from '../model/types';
import { buildPromptBlocks, messageAttachments, userMessageText, type FileReaders, type SubmissionFile } from '../composer/prompt-blocks';
import { usePermissionStore } from '../permissions/permission-store';
import type { TurnPanel } from './panel-parts';
import { useSessionStore } from './session-store';

export const ChatEvents = {
  ROUND_COMPLETE: 'chat:round-complete',
  STREAMING_ENDED: 'chat:streaming-ended',
  CHECKPOINT_RESTORED: 'chat:checkpoint-restored',
} as const;

export interface Submission {
  text: string;
  files?: SubmissionFile[];
  // The edit form of a sent message and a rerun send their own files alone: the composer's
  // attachment strip belongs to the next prompt of the composer.
  ownFilesOnly?: boolean;
}

// A stored session replays as a flood of updates. While it floods, its list is published when the
// replay ends (the agent's commands come), when no update came for REPLAY_QUIET_MS, and at the
// latest REPLAY_HOLD_MS after the flood began (again for a longer one), instead of once per
// frame: each publish in between would show, and mount, another set of newest rounds, to be
// replaced a moment later. The quiet time counts only once a frame has gone by without updates:
// a page that was busy for longer (a collection, a long task of its own) has had no chance to take
// the updates waiting for it, and that is no pause of the replay.
export const REPLAY_HOLD_MS = 500;
export const REPLAY_QUIET_MS = 100;

export class TurnRunner {
  private queue: SessionUpdatePayload[] = [];
  private flushScheduled = false;
  // The model took updates that the list has not been published with yet (applyQueued, a
  // replay's flood).
  private publishDue = false;
  // When the held publish of a replay's flood began (performance.now()), or -1; when a frame last
  // found updates of it.
  private heldSince = -1;
  private lastArrival = -1;
  // The frames in a row that found no update of the flood.
  private idleFrames = 0;
  private firstMessageSent = false;
  // The running prompt turn; a turn that the end of its agent process closed is no longer it, and
  // what its prompt call answers later is dropped.
  private turn = 0;

  constructor(
    private readonly c: TurnPanel,
    private readonly readers: FileReaders,
    // How the queued updates are scheduled; tests flush by hand.
    private readonly schedule: (flush: () => void) => void,
  ) {}

  dropQueue(): void {
    this.queue = [];
    this.heldSince = -1;
  }

  isBusy(): boolean {
    return this.c.worker()?.status === 'pending' || this.c.state.session?.status !== 'running';
  }

  setStreaming(on: boolean): void {
    if (this.c.state.isStreaming === on) return;
    if (on) this.c.review.beginTurn();
    this.c.patch({ isStreaming: on });
    useSessionStore.getState().setIsStreaming(on);
    const status = this.c.worker()?.status;
    if (on && status !== 'streaming') this.c.setStatus('streaming');
    if (!on && status === 'streaming') this.c.setStatus('available');
  }

  async send(submission: Submission): Promise<void> {
    // Nothing to send changes nothing: the welcome view stays and a stopped turn stays stopped.
    if (!this.c.composer.hasContent(submission.text, submission.files, !submission.ownFilesOnly)) return;
    if (this.isBusy() || this.c.state.isStreaming) {
      toast('Processing, please wait...');
      return;
    }
    // The agent of the session is gone: a new one starts first, under the same conversation. The
    // draft stays in the composer when that fails.
    if (this.c.lifecycle.sessionInstanceExited() && !(await this.c.lifecycle.restartAfterExit())) return;
    globalProcessedUpdates.clear();
    this.c.model.beginRound();
    this.c.patch({ text: '', planVisible: false });
    if (!this.firstMessageSent) {
      this.firstMessageSent = true;
      this.c.onFirstMessage?.();
    }
    await this.c.review.keepAllBeforeSend();
    await this.runPrompt(submission);
  }

  private async runPrompt(submission: Submission): Promise<void> {
    const session = this.c.state.session;
    const files = [...(submission.files ?? []), ...(submission.ownFilesOnly ? [] : this.c.composer.attachmentFiles())];
    const mentions = this.c.state.mentions;
    if (!session) return;
    if (!submission.text.trim() && mentions.length === 0 && files.length === 0) return;
    if (session.status !== 'running') return;
    const turn = ++this.turn;
    this.c.setStatus('pending');
    conversationStore.clearSessionCancellation(session.id);
    this.c.model.addUserMessage(userMessageText(submission.text, mentions), messageAttachments(files));
    this.c.patch({ isLoadingPrompt: true });
    this.setStreaming(true);
    try {
      const prompt = await buildPromptBlocks(
        { text: submission.text, mentions, files, thinking: this.c.state.thinking },
        this.readers,
      );
      this.c.composer.clearMentions();
      await AgentService.sendMessage({ agentInstanceId: session.instanceId, sessionId: session.id, prompt });
      if (turn !== this.turn) return;
      this.endTurn();
      if (this.c.state.session?.id === session.id) this.c.setStatus('available');
    } catch (error) {
      console.error('[ChatPanel] Prompt failed:', error);
      if (turn !== this.turn) return;
      // The instance is gone: the chat says that the agent stopped, and the next prompt starts it.
      if (session.instanceId && instanceGone(error, session.instanceId)) {
        this.c.lifecycle.noteExit(session.instanceId);
        return;
      }
      this.flushUpdates();
      if (checkAuthError(error)) {
        this.c.setStatus('auth_required');
        this.c.model.addAssistantError('Authentication required');
      } else {
        this.c.model.addAssistantError(errorText(error));
      }
      this.endTurn();
    } finally {
      if (turn === this.turn) {
        this.c.composer.clearAttachments();
        this.c.patch({ isLoadingPrompt: false });
      }
    }
  }

  // The agent process of the session ended: the running turn ends here, without asking the agent
  // (it is gone); its open tool calls close and its permission cards go.
  endAfterExit(): void {
    this.turn++;
    const session = this.c.state.session;
    if (session) usePermissionStore.getState().closeSession(session.id);
    if (!this.c.state.isStreaming && !this.c.state.isLoadingPrompt) {
      this.flushUpdates();
      return;
    }
    this.endTurn();
    this.c.composer.clearAttachments();
    this.c.patch({ isLoadingPrompt: false });
  }

  private endTurn(): void {
    this.flushUpdates();
    this.setStreaming(false);
    this.c.model.endTurn();
    this.c.publish();
    // The panel closes the round for the edit review on this event.
    appEvents.emit(ChatEvents.STREAMING_ENDED, { sessionId: this.c.state.session?.id });
  }

  async rerun(): Promise<void> {
    if (this.c.lifecycle.sessionInstanceExited() && !(await this.c.lifecycle.restartAfterExit())) return;
    const message = this.c.model.takeBackStoppedRound();
    if (!message) {
      console.warn('[ChatPanel] Nothing to rerun');
      return;
    }
    globalProcessedUpdates.clear();
    this.c.model.beginRound();
    this.c.publish();
    const files: SubmissionFile[] = (message.attachments ?? []).map((a) => ({
      type: 'file',
      name: a.name,
      path: a.path,
      url: a.path.startsWith('data:') || a.path.startsWith('blob:') ? a.path : `file://${a.path}`,
    }));
    await this.runPrompt({ text: message.content, files, ownFilesOnly: true });
  }

  // Stop: the turn ends here; the agent is told unless the caller already did. Telling the agent
  // also answers its open permission questions of the session with "cancelled", so none is left
  // waiting on a card nobody can answer any more.
  async stop(skipServiceCancel = false): Promise<void> {
    const session = this.c.state.session;
    if (!session) return;
    this.flushUpdates();
    const wasStreaming = this.c.state.isStreaming;
    this.c.patch({ isLoadingPrompt: false });
    this.setStreaming(false);
    useGlobalStore.getState().setToolCallStepsLoading(false);
    // What the stopped turn changed is put back (in the background, under the index lock).
    if (wasStreaming) void this.c.review.onStop(this.turnUserPosition());
    this.c.model.stop(wasStreaming);
    usePermissionStore.getState().closeSession(session.id);
    this.c.publish();
    conversationStore.cancelPendingToolCalls(session.id);
    // An agent whose process ended has nothing to cancel.
    if (skipServiceCancel || this.c.lifecycle.sessionInstanceExited()) return;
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

  // The messagePosition of the running turn's user message.
  turnUserPosition(): number | undefined {
    const entries = this.c.model.entries;
    for (let i = entries.length - 1; i >= 0; i--) {
      const e = entries[i];
      if (e.type === 'user_message') return e.messagePosition;
    }
    return undefined;
  }

  onSessionUpdate(payload: SessionUpdatePayload): void {
    const sessionId = this.c.state.session?.id;
    if (!sessionId || payload?.response?.sessionId !== sessionId) return;
    this.queue.push(payload);
    this.scheduleFlush();
  }

  private scheduleFlush(): void {
    if (this.flushScheduled) return;
    this.flushScheduled = true;
    this.schedule(() => this.flushFrame());
  }

  // The flush of a frame: the queued updates go into the model, and the list is published, unless
  // a replay is flooding in (REPLAY_HOLD_MS).
  private flushFrame(): void {
    if (this.c.model.historyMode && (this.queue.length > 0 || this.heldSince >= 0)) {
      const now = performance.now();
      if (this.heldSince < 0) this.heldSince = now;
      if (this.queue.length > 0) {
        this.lastArrival = now;
        this.idleFrames = 0;
      } else {
        this.idleFrames += 1;
      }
      this.flushScheduled = false;
      if (this.intakeQueue()) this.publishDue = true;
      const quiet = this.idleFrames >= 2 && now - this.lastArrival >= REPLAY_QUIET_MS;
      // Taking in the agent's commands ends history mode, and with it the hold.
      const held = now - this.heldSince < REPLAY_HOLD_MS && !quiet;
      if (this.c.model.historyMode && held) {
        this.scheduleFlush();
        return;
      }
    }
    this.flushUpdates();
  }

  flushUpdates(): void {
    this.flushScheduled = false;
    this.heldSince = -1;
    const changed = this.intakeQueue() || this.publishDue;
    this.publishDue = false;
    if (changed) {
      this.c.publish();
      this.c.review.tracker.onEntriesChanged(this.c.model.entries);
    }
  }

  // Takes the queued updates into the model now and leaves the list's publishing to the next
  // scheduled flush: the edit tracking must see the entries as the agent left them when a file
  // report arrives, and publishing on each of a round's hundreds of reports would draw the chat
  // once per report instead of once per frame.
  applyQueued(): void {
    if (!this.intakeQueue()) return;
    this.publishDue = true;
    this.scheduleFlush();
  }

  private intakeQueue(): boolean {
    if (this.queue.length === 0) return false;
    const batch = this.queue;
    this.queue = [];
    let changed = false;
    // One batch: the list is copied once for all of its updates.
    this.c.model.batch(() => {
      for (const payload of batch) {
        const result = this.c.model.intake(payload);
        changed ||= result.changed;
        if (result.planShown) this.c.state = { ...this.c.state, planVisible: true };
        if (result.modeReported) {
          changed = true;
          this.c.modes.noteReported(result.modeId);
        }
        if (result.claudeSessionId) this.c.lifecycle.adoptClaudeSession(result.claudeSessionId);
      }
    });
    return changed;
  }
}
