// Restore Checkpoint and editing a sent message: the workspace goes back to its state before the
// message (the store puts back what the chat's indexes record as changed after it), the agent is
// told to cut its stored session there, and the list is cut. A file that could not be put back is
// named with its reason at the end of the chat.
import { toast } from 'sonner';
import { appEvents } from '../../shell/app/app-events';
import { AgentService } from '../../shell/native/agent-service';
import { takesPosition } from '../../chat/model/types';
import { chainOf, restoreChat, roundsRecordedElsewhere } from '../store/snapshot-chain';
import { reasonOf } from '../store/settling-and-restore';
import type { ChainLink } from '../store/snapshot-types';
import { useMessageHistoryStore } from '../stores';
import type { RestoreOutcome } from '../review-types';
import { sleep } from '../../shell/app/sleep';
import { notPutBackText, ReviewEvents, tell, type EditedFile, type ReviewContext } from './review-context';

// What the chat says when rounds of the session lie in another session's index (see
// roundsRecordedElsewhere): their files may not have been put back, and why. Whether a round lies
// after the checkpoint is not known (it stands at a position of that other chat), so the chat
// claims neither that it should have been put back nor that it should not.
function recordedElsewhereText(elsewhere: { sessionId: string; rounds: number }[]): string | undefined {
  if (elsewhere.length === 0) return undefined;
  const rounds = elsewhere.reduce((n, e) => n + e.rounds, 0);
  const where = elsewhere.map((e) => e.sessionId).join(', ');
  return (
    `The files of ${rounds === 1 ? 'one round' : `${rounds} rounds`} of this session may not have been restored to the checkpoint: ` +
    `an earlier version recorded ${rounds === 1 ? 'it' : 'them'} in the edit history of session ${where}, at that chat's positions, ` +
    `so a restore of this session can neither tell whether ${rounds === 1 ? 'it lies' : 'they lie'} after the checkpoint nor reach ${rounds === 1 ? 'it' : 'them'}. ` +
    'Those files were left as they are.'
  );
}

export class CheckpointRestore {
  constructor(private readonly c: ReviewContext) {}

  // The file part of a restore: the workspace goes back to its state before the message, and the
  // agent is told to cut its stored session there. The restore goes on whatever fails; answers
  // what the user must be told of the files that were not put back (which, and why), if any, how
  // many files it changed, and the chat's chain after the cut.
  private async restoreFiles(
    messageId: string,
    position: number | undefined,
    revertPosition: number | undefined,
  ): Promise<{ note?: string; unknown?: boolean; changed: number; chain?: ChainLink[] }> {
    const store = this.c.store();
    const session = this.c.host.session();
    const workspace = this.c.host.workspace();
    if (!store || !session || !workspace) return { changed: 0 };
    let note: string | undefined;
    let unknown = false;
    let chain: ChainLink[] | undefined;
    let changed = 0;
    try {
      await this.c.tracker.settleTurn();
      await store.init();
      const restored = await restoreChat(store, messageId, position);
      chain = restored.chain;
      changed = restored.changed;
      if (restored.failures.length > 0) {
        console.error('🔁 [RestoreCheckpoint] Files not restored:', restored.failures);
        note = notPutBackText(restored.failures, workspace, 'restored to the checkpoint');
      } else if (changed === 0 && store.chatChain().length === 1) {
        // Nothing to put back in this session's own index: it may be that the build before kept
        // this session's rounds in the index of the chat's first session, which no restore reaches.
        note = recordedElsewhereText(await roundsRecordedElsewhere(store));
        unknown = note !== undefined;
      }
    } catch (error) {
      console.error('🔁 [RestoreCheckpoint] File restore failed:', error);
      note = `The checkpoint's files were not restored: ${reasonOf(error)}`;
    }
    try {
      await AgentService.revertToMessage({
        sessionId: session.id,
        claudeSessionId: session.claudeSessionId ?? session.id,
        cwd: workspace,
        ...(revertPosition !== undefined ? { messagePosition: revertPosition } : {}),
      });
    } catch (error) {
      console.warn('[RestoreCheckpoint] Agent session revert failed:', error);
    }
    return { note, ...(unknown ? { unknown } : {}), changed, chain };
  }

  // The chat's chain after a cut: the sessions the restore cut out are gone, and the panel's
  // session, whose next message takes the cut list's next position, records from there (its index
  // holds nothing from before it any more).
  private rechain(chain: ChainLink[] | undefined): void {
    const session = this.c.host.session();
    if (!chain || !session || chain[0]?.sessionId !== session.id) return;
    const next = this.c.entries().filter(takesPosition).length;
    const updated = chain[0].from > next ? [{ ...chain[0], from: next }, ...chain.slice(1)] : chain;
    const before = chainOf(session);
    if (JSON.stringify(updated) !== JSON.stringify(before)) this.c.host.setSnapshotChain?.(updated);
  }

  // Restore Checkpoint on a user message: the turn is cancelled, the workspace and the agent's
  // session go back to before the message, the list is cut there and the text goes back into the
  // composer. The review tab's restore is the same. Answers whether every file was put back (the
  // conversation names those that were not) and how many files were changed.
  async restoreCheckpoint(messageId: string): Promise<RestoreOutcome> {
    const entries = this.c.entries();
    const at = entries.findIndex((e) => e.id === messageId);
    if (at < 0) {
      console.warn('[RestoreCheckpoint] Message not found:', messageId);
      toast.error('Message not found');
      return { whole: false, changed: 0 };
    }
    const message = entries[at];
    const host = this.c.host;
    const session = host.session();
    if (host.isStreaming() && session?.instanceId) {
      try {
        await AgentService.cancelSession({ agentInstanceId: session.instanceId, sessionId: session.id });
        await sleep(50);
      } catch (error) {
        console.warn('[RestoreCheckpoint] Cancel failed:', error);
      }
    }
    if (host.isStreaming()) await host.stopWithoutCancel();
    const cut = entries[at + 1]?.timestamp ?? this.c.now() + 1000;
    const position = message.type === 'user_message' || message.type === 'assistant_message' ? message.messagePosition : undefined;
    const { note, unknown, changed, chain } = await this.restoreFiles(messageId, position, position);
    host.replaceEntries(this.c.entries().slice(0, this.c.entries().findIndex((e) => e.id === messageId)));
    this.rechain(chain);
    if (note) tell(this.c, note);
    if (session) useMessageHistoryStore.getState().removeActionsAfterTimestamp(session.id, cut - 1);
    if (message.type === 'user_message') host.putBackText(message.content);
    appEvents.emit(ReviewEvents.CHECKPOINT_RESTORED);
    appEvents.emit(ReviewEvents.FILETREE_REFRESH);
    this.c.changed();
    return { whole: note === undefined, changed, ...(unknown ? { unknown } : {}) };
  }

  // Editing a sent message: the list is cut before it, the workspace and the agent's session go
  // back to before it, and the new text is sent.
  async editMessage(messageId: string, text: string, files?: EditedFile[]): Promise<void> {
    const entries = this.c.entries();
    const at = entries.findIndex((e) => e.id === messageId);
    if (at < 0) {
      console.warn('[EditMessage] Message not found:', messageId);
      return;
    }
    const message = entries[at];
    const kept = entries.slice(0, at);
    this.c.host.replaceEntries(kept);
    const session = this.c.host.session();
    if (session) useMessageHistoryStore.getState().removeActionsAfterTimestamp(session.id, message.timestamp - 1);
    await sleep(100);
    // The files go back to their state after the newest message before it that holds a position,
    // and the agent's session is cut at the message itself (the next position). The page's notes
    // hold none: the agent's transcript has no such message.
    const before = [...kept].reverse().find(takesPosition);
    const position = before?.messagePosition;
    const { note, chain } = await this.restoreFiles(messageId, position ?? 0, position === undefined ? undefined : position + 1);
    this.rechain(chain);
    if (note) tell(this.c, note);
    await this.c.host.send(text, files);
    // The session's first message is its title in the history: once the turn of the edited first
    // message is over, the history reads it again.
    if (at === 0) appEvents.emit('session:first-message-updated', { sessionId: session?.id });
  }
}
