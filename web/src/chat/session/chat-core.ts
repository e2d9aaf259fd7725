// The state every part of a chat panel's controller shares: the conversation model, the
// published snapshot and the panel's worker. The parts (lifecycle, turns, composer, modes,
// permissions) change it through `patch`/`publish`; views read `getSnapshot()` through
// `useSyncExternalStore`, and every change publishes one new snapshot.
//
// Every list published is grouped (`grouper`), not only the one the view draws: a turn's last
// updates and its end come in one task, and the view draws only the latest list of a task.
//
// The list is also kept in the page's conversation store under the session's id (for the edit
// review): every publish writes a changed list there, and entries another area added there since
// the panel's last write (an edit summary) are taken into the list first. The panel follows the
// store's publications for those entries too.
import { useWorkerStore, type SessionRecord, type WorkerRecord, type WorkerStatus } from '../../shell/stores/worker-store';
import { ConversationModel, globalProcessedUpdates, type ProcessedKeys } from '../model/conversation';
import { conversationStore } from '../model/conversation-store';
import { Grouper } from '../model/grouping';
import type { AttachmentItem, ConversationEntry, ModeInfo, PlanData, SessionDetail } from '../model/types';
import type { InitializeAgentReply } from '../../shell/native/agent-service';
import { ThinkingLevel, type MentionItem } from '../composer/prompt-blocks';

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

export type ChatState = Omit<ChatSnapshot, 'entries' | 'currentInputPlan'>;

export class ChatCore {
  readonly model: ConversationModel;
  // The grouping of the list for its view, which hands it the list it draws.
  readonly grouper = new Grouper();
  private snapshot: ChatSnapshot;
  private readonly listeners = new Set<() => void>();
  // The list as this panel last wrote it into the conversation store, and under which session.
  private mirrored: readonly ConversationEntry[] = [];
  private mirroredSession = '';
  // Set once the panel is gone: whatever it still does later is no longer the session's list.
  private storeClosed = false;
  private readonly unsubscribeStore: () => void;
  // Read by the parts; changed only through `patch` (or `state = ...` followed by `publish`).
  state: ChatState = {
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
    processed: ProcessedKeys = globalProcessedUpdates,
  ) {
    this.model = new ConversationModel('', { processed, isSessionCancelled: (id) => conversationStore.isSessionCancelled(id) });
    this.snapshot = this.makeSnapshot();
    this.unsubscribeStore = conversationStore.subscribe(() => {
      if (this.adoptStoreEntries()) this.publish();
    });
  }

  // Entries that another area put into the store's copy of this session since the panel last
  // wrote it are appended to the list (outside a replay), and a summary card that the review
  // brought up to date there replaces the panel's copy (the panel never changes one itself).
  // Answers whether the list changed.
  private adoptStoreEntries(): boolean {
    const sessionId = this.model.sessionId;
    if (!sessionId || sessionId !== this.mirroredSession || this.model.historyMode) return false;
    const stored = conversationStore.getState().conversations[sessionId]?.entries;
    if (!stored || stored === this.mirrored || stored === this.model.entries) return false;
    const known = new Set<string>();
    for (const e of this.mirrored) known.add(e.id);
    for (const e of this.model.entries) known.add(e.id);
    const added = stored.filter((e) => !known.has(e.id));
    const cards = new Map<string, ConversationEntry>();
    for (const e of stored) if (e.type === 'edit-summary' && known.has(e.id)) cards.set(e.id, e);
    const changed = (e: ConversationEntry) => e.type === 'edit-summary' && cards.has(e.id) && cards.get(e.id) !== e;
    const replaced = cards.size > 0 && this.model.entries.some(changed);
    if (added.length === 0 && !replaced) return false;
    const mine = replaced ? this.model.entries.map((e) => (changed(e) ? cards.get(e.id)! : e)) : this.model.entries;
    this.model.setEntries([...mine, ...added]);
    return true;
  }

  // Writes the list into the conversation store when it changed since the last write. A panel
  // that moved to another session forgets the old session's copy.
  syncStore(): void {
    if (this.storeClosed) return;
    const sessionId = this.model.sessionId;
    if (sessionId !== this.mirroredSession) {
      if (this.mirroredSession) conversationStore.clearSession(this.mirroredSession);
      this.mirroredSession = sessionId;
      // What the store held before this panel took the session up is not the panel's to take.
      this.mirrored = sessionId ? conversationStore.getConversation(sessionId).entries : [];
    }
    if (!sessionId) return;
    this.adoptStoreEntries();
    if (this.model.entries === this.mirrored) return;
    this.mirrored = this.model.entries;
    conversationStore.setConversationEntries(sessionId, this.model.entries);
  }

  // Replaces the list and the store's copy as they are, taking nothing from the store.
  replaceList(entries: readonly ConversationEntry[]): void {
    this.model.setEntries(entries);
    if (!this.storeClosed && this.model.sessionId === this.mirroredSession && this.model.sessionId) {
      this.mirrored = entries;
      conversationStore.setConversationEntries(this.model.sessionId, entries);
    }
    this.publish();
  }

  disposeStore(): void {
    this.storeClosed = true;
    this.unsubscribeStore();
    if (this.mirroredSession) conversationStore.clearSession(this.mirroredSession);
    this.mirroredSession = '';
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getSnapshot = (): ChatSnapshot => this.snapshot;

  private makeSnapshot(): ChatSnapshot {
    return { ...this.state, entries: this.model.entries, currentInputPlan: this.model.currentInputPlan };
  }

  publish(): void {
    this.model.seal();
    this.syncStore();
    this.grouper.update(this.model.entries);
    this.snapshot = this.makeSnapshot();
    for (const fn of [...this.listeners]) fn();
  }

  patch(p: Partial<ChatState>): void {
    this.state = { ...this.state, ...p };
    this.publish();
  }

  worker(): WorkerRecord | undefined {
    return useWorkerStore.getState().getWorker(this.workerId);
  }

  isCurrentWorker(): boolean {
    return useWorkerStore.getState().currentWorkerId === this.workerId;
  }

  updateWorker(p: Partial<WorkerRecord>): void {
    if (this.worker()) useWorkerStore.getState().updateWorker({ id: this.workerId, ...p });
  }

  setStatus(status: WorkerStatus): void {
    if (this.worker()?.status !== status) this.updateWorker({ status });
  }
}
