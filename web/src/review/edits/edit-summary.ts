// The edit summary of a chat panel: the card added to the conversation when a round ends, listing
// the round's changed files, and brought up to date when a report of the round is filed after it
// was made. The card's diffs are kept under the user message that began the round (Show Diff, the
// card's Review).
import { conversationStore } from '../../chat/model/conversation-store';
import type { ConversationEntry, EditSummaryEntry, UserMessageEntry } from '../../chat/model/types';
import { useMessageDiffStore } from '../stores';
import type { ReviewContext } from './review-context';
import { changedFile, roundFiles, toDiff, type RoundFile } from './round-diff';

const RETRY_WAITS = [200, 400, 600, 800];

// A summary card's data: the round's changed files.
const summaryData = (files: RoundFile[]): EditSummaryEntry['data'] => ({ files: files.map((f, i) => ({ id: `file-${i}`, ...f })), totalFiles: files.length });

// The round's diffs, kept under the user message that began it.
function setRoundDiff(sessionId: string, user: UserMessageEntry | undefined, files: RoundFile[]): void {
  if (user) useMessageDiffStore.getState().setDiff(sessionId, user.id, { diffs: files.map(toDiff), messageContent: user.content });
}

const newestUser = (entries: readonly ConversationEntry[]) => [...entries].reverse().find((e): e is UserMessageEntry => e.type === 'user_message');

export class EditSummary {
  private busy = false;
  private stale = false;
  // Ends the summary's wait between its readings at once: a report was filed meanwhile.
  private wake: (() => void) | null = null;
  private last: { sessionId: string; userId?: string; at: number } | null = null;

  constructor(
    private readonly c: ReviewContext,
    private readonly retryWaits: number[] = RETRY_WAITS,
  ) {}

  async add(): Promise<void> {
    const session = this.c.host.session();
    const store = this.c.store();
    if (!session || !store) return;
    // The round's completion while the card waits for its reports: they are filed now.
    if (this.busy) {
      this.wake?.();
      return;
    }
    // The end of a stream and the round's completion both ask for the summary: one per round.
    const user = newestUser(this.c.entries());
    const last = this.last;
    if (last?.sessionId === session.id && last.userId === user?.id && this.c.now() - last.at < 2000) return;
    if (this.roundCard()) return;
    this.busy = true;
    try {
      await store.init();
      let files = await roundFiles(store, this.c.entries());
      for (const wait of this.retryWaits) {
        if (files.length > 0) break;
        await this.pause(wait);
        files = await roundFiles(store, this.c.entries());
      }
      files = files.filter(changedFile);
      // The two asks can come seconds apart on a busy machine: the round's card is made once.
      if (files.length === 0 || this.c.host.session()?.id !== session.id || this.roundCard()) return;
      const at = this.c.now();
      const entry: EditSummaryEntry = {
        type: 'edit-summary',
        id: `edit-summary-${session.id}-${at}`,
        data: summaryData(files),
        ...(user ? { messageId: user.id } : {}),
        timestamp: at,
      };
      // The panel takes the card into its list from the store.
      conversationStore.setConversationEntries(session.id, [...this.c.entries(), entry]);
      this.last = { sessionId: session.id, userId: user?.id, at };
      setRoundDiff(session.id, user, files);
      this.c.changed();
    } catch (error) {
      console.error('❌ [useEditSummary] Failed to fetch/edit summary:', error);
    } finally {
      this.busy = false;
      if (this.stale) void this.refresh();
    }
  }

  // The wait before the summary reads the round again: `ms`, or until a report is filed.
  private pause(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.wake = null;
        resolve();
      };
      const timer = setTimeout(done, ms);
      this.wake = done;
    });
  }

  // Reports filed after the round's card was made: the card lists the round's files again (or is
  // made now, when the round had none until then). One filed while the card waits for the round's
  // first report ends that wait.
  async refresh(): Promise<void> {
    const session = this.c.host.session();
    const store = this.c.store();
    if (!session || !store) return;
    if (this.busy) {
      this.stale = true;
      this.wake?.();
      return;
    }
    this.stale = false;
    const card = this.roundCard();
    if (!card) {
      await this.add();
      return;
    }
    this.busy = true;
    try {
      const files = (await roundFiles(store, this.c.entries())).filter(changedFile);
      const entries = this.c.entries();
      const at = entries.indexOf(card);
      if (files.length === 0 || at < 0 || this.c.host.session()?.id !== session.id) return;
      const updated: EditSummaryEntry = { ...card, data: summaryData(files) };
      conversationStore.setConversationEntries(session.id, entries.map((e, i) => (i === at ? updated : e)));
      setRoundDiff(session.id, newestUser(entries), files);
      this.c.changed();
    } catch (error) {
      console.error('❌ [useEditSummary] Failed to bring the summary up to date:', error);
    } finally {
      this.busy = false;
      if (this.stale) void this.refresh();
    }
  }

  // The summary card after the list's last user message, if there is one.
  private roundCard(): EditSummaryEntry | undefined {
    const entries = this.c.entries();
    for (let i = entries.length - 1; i >= 0; i--) {
      const e = entries[i];
      if (e.type === 'user_message') return undefined;
      if (e.type === 'edit-summary') return e;
    }
    return undefined;
  }
}
