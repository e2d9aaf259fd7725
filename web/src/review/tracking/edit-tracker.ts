// EditTracker: one chat panel's filing of the agent's file changes into snapshots. The desktop
// reports each change ("file-backup-created" before or while a file changes, "file-deleted" when
// one disappeared); the tracker files every report under the assistant message it belongs to and,
// once the reports of a moment are handled, turns each message's files into one snapshot of the
// store. Then it tells the page that the round is complete.
//
// A report made while the agent works belongs to the assistant message that follows the tool
// call: it is filed under the placeholder key "mp-<n>" (n = the next message position) until that
// message exists. A turn that ends without more text files what is left under its last assistant
// message, or, when the turn has none, under a message id of its own at that position, so that
// every edit of the turn gets its snapshot.
//
// The first report of a path under a key keeps its previous copy: later reports of the same path
// never replace the content from before the agent's first edit. Review writes announced through
// `markSystemOperation` are not taken for agent edits for one second, and a report of a file that
// still holds what the review last wrote into it (review-writes.ts) is never taken for one.
//
// Reports are taken, kept, queued and filed by the id of the agent's session, into that session's
// index, at the chat's positions: the store of a session that took a chat over (`TrackerHost.chain`)
// records them at the session's own positions.
import type { ConversationEntry } from '../../chat/model/types';
import { SnapshotService } from '../store/snapshot-service';
import type { ChainLink } from '../store/snapshot-types';
import { forgetReviewWrite, isReviewEcho } from '../store/review-writes';
import { resolveInWorkspace } from '../store/snapshot-utils';
import { nativeFiles, type FileBridge } from '../store/file-bridge';

export interface BackupEvent {
  sessionId?: string;
  filePath?: string;
  toolCallId?: string;
  backupType?: string;
  backupFilePath?: string | null;
  success?: boolean;
  // Which of the desktop's trackers reported it (absent: the backup of an agent's write through the
  // desktop, taken before the write).
  source?: string;
}

export interface DeletedEvent {
  sessionId?: string;
  filePath?: string;
  success?: boolean;
  source?: string;
}

// The desktop's watchers that report a change once it is on disk: the operating-system watcher,
// and the tool-call watcher when an edit tool call completed. A report of theirs that finds the
// file as the review last left it is the echo of the review's write. (An agent's write through the
// desktop is reported before it happens: the file still holds what was there.)
const REPORTED_AFTER_THE_CHANGE = new Set(['filewatcher', 'acp_filewatcher']);

// The OS watcher lost changes ("file-watcher-error"): its event queue overflowed, or the system's
// limit of watched folders was reached.
export interface WatcherErrorEvent {
  sessionId?: string;
  kind?: string;
  message?: string;
}

// What the user is told of a watcher error: a title and a line on what it means.
export function watcherErrorText(e: WatcherErrorEvent): { title: string; description: string } {
  if (e.kind === 'overflow')
    return { title: 'Some file changes were not tracked', description: 'Too many files changed at once for the file watcher; the edit review may miss some of them.' };
  if (e.kind === 'watch-limit')
    return {
      title: 'Some folders are not watched for changes',
      description: "The system's limit of watched folders is reached (fs.inotify.max_user_watches); changes in those folders are not tracked.",
    };
  return { title: 'The file watcher failed', description: e.message || 'Changes to files may not be tracked.' };
}

export interface TrackerHost {
  // The session whose reports are this panel's (the desktop names the agent's session in them).
  sessionId(): string | undefined;
  // The chat's chain of that session, newest first (optional: the session alone).
  chain?(): readonly ChainLink[] | undefined;
  entries(): readonly ConversationEntry[];
  workspace(): string | undefined;
  // Tracking changed what the review shows: it should load the edits again.
  reload(): void;
  roundComplete(): void;
  // Reports were filed after the round was announced (on a busy machine the desktop's backups can
  // come after the turn's end): what the round's summary lists must be looked at again.
  roundUpdated?(): void;
  // A failure the user must see (an edit history that cannot be read).
  failed?(message: string): void;
  // The OS watcher of the session lost changes.
  watcherFailed?(e: WatcherErrorEvent): void;
}

export interface ProcessResult {
  sessionId: string;
  processedMessages: string[];
  snapshotsCreated: number;
  errors: { messageKey: string; error: string }[];
}

const SYSTEM_WINDOW_MS = 1000;

const assistantAt = (entries: readonly ConversationEntry[], n: number) =>
  entries.find((e) => e.type === 'assistant_message' && e.messagePosition === n);

function nextPosition(entries: readonly ConversationEntry[]): number {
  let max = -1;
  for (const e of entries)
    if ((e.type === 'user_message' || e.type === 'assistant_message') && typeof e.messagePosition === 'number')
      max = Math.max(max, e.messagePosition);
  return max + 1;
}

export class EditTracker {
  // Session -> message key -> path -> previous-copy path ("" for no earlier content); the queues
  // and services are by session too.
  private readonly tracked = new Map<string, Map<string, Map<string, string>>>();
  private readonly queues = new Map<string, { tasks: (() => Promise<void>)[]; running: boolean }>();
  private readonly services = new Map<string, { svc: SnapshotService; chain: string }>();
  private readonly systemOps = new Map<string, number>();
  private backupSeen = false;
  private streamEnded = false;
  private roundAnnounced = false;
  private drains = new Set<Promise<void>>();
  private readonly now: () => number;
  private readonly bridge?: FileBridge;

  constructor(
    private readonly host: TrackerHost,
    options: { now?: () => number; bridge?: FileBridge } = {},
  ) {
    this.now = options.now ?? Date.now;
    this.bridge = options.bridge;
  }

  // The panel's session, whose index its reports go into.
  private store(): string | undefined {
    return this.host.sessionId();
  }

  // The session of a report, when the report is this panel's.
  private storeOfReport(sessionId: string | undefined): string | undefined {
    return sessionId && sessionId === this.host.sessionId() ? sessionId : undefined;
  }

  // Whether a report of `path` is the echo of a write of the review's own. A report that is not
  // makes the file the agent's again: the review's mark of it goes (also for a report made before
  // the agent's write, which cannot be checked against it), so that a later edit of the agent's
  // that brings the file back to what the review wrote is not taken for an echo.
  private async isEcho(path: string, source: string | undefined): Promise<boolean> {
    const workspace = this.host.workspace();
    if (!workspace) return false;
    const target = resolveInWorkspace(workspace, path);
    if (!source || !REPORTED_AFTER_THE_CHANGE.has(source)) {
      forgetReviewWrite(target);
      return false;
    }
    const bridge = this.bridge ?? nativeFiles;
    return isReviewEcho(target, async () => {
      try {
        return await bridge.readFile(target);
      } catch (error) {
        if (!(await bridge.fileExists(target))) return null;
        throw error;
      }
    });
  }

  // --- reports -----------------------------------------------------------------------------------

  onBackupCreated(e: BackupEvent): void {
    const sessionId = this.storeOfReport(e?.sessionId);
    if (!sessionId || !e.filePath) return;
    this.backupSeen = true;
    if (e.success === false) {
      console.warn('📦 [PERMISSION BACKUP] ⚠️ Skipped - backup failed');
      return;
    }
    if (!this.host.workspace()) console.warn('📦 [PERMISSION BACKUP] ⚠️ No workspace; the backup is kept for later');
    const filePath = e.filePath;
    // Dropped within the review's second, but still held against the review's mark: a report that
    // finds the file changed since the review wrote it ends the mark.
    if (this.isSystemOperation(filePath)) {
      this.enqueue(sessionId, async () => void (await this.isEcho(filePath, e.source)));
      return;
    }
    const previous = e.backupType === 'NEW' ? '' : (e.backupFilePath ?? '');
    // The message a report belongs to is fixed when it arrives (reports and session updates come
    // in the agent's order, a report at the latest before the next prompt); a queue still busy
    // with earlier work must not move it to a later one.
    const entries = this.host.entries();
    const n = nextPosition(entries);
    const key = assistantAt(entries, n)?.id ?? `mp-${n}`;
    this.enqueue(sessionId, async () => {
      if (await this.isEcho(filePath, e.source)) return;
      this.track(sessionId, key, filePath, previous);
      if (sessionId === this.store()) this.host.reload();
    });
  }

  async onFileDeleted(e: DeletedEvent): Promise<void> {
    const sessionId = this.storeOfReport(e?.sessionId);
    if (!sessionId || !e.filePath) return;
    if (!this.host.workspace() || e.success === false) return;
    if (await this.isEcho(e.filePath, e.source)) return;
    if (this.isSystemOperation(e.filePath)) return;
    try {
      const state = await (await this.service(sessionId))?.isFileRejectedOrAccepted(e.filePath);
      if (state?.rejected || state?.accepted) return;
    } catch (error) {
      console.warn('🗑️ [file-deleted] state query failed:', error);
    }
    const entries = this.host.entries();
    const last = [...entries].reverse().find((x) => x.type === 'assistant_message' || x.type === 'user_message');
    if (!last) {
      console.warn('🗑️ [file-deleted] ⚠️ Could not find assistant message ID (conversation may be empty)');
      return;
    }
    // A deletion belongs to the turn that made it: before the turn's first text it waits, like a
    // backup, for the message that follows (never the previous turn's, which may be settled).
    const key = last.type === 'assistant_message' ? last.id : `mp-${nextPosition(entries)}`;
    this.track(sessionId, key, e.filePath, '');
    if (sessionId === this.store()) this.host.reload();
  }

  // Only the panel that shows the session tells the user.
  onWatcherError(e: WatcherErrorEvent): void {
    if (!e?.sessionId || e.sessionId !== this.host.sessionId()) return;
    console.error('[FileWatcher] ⚠️ Changes were lost:', e.kind, e.message);
    this.host.watcherFailed?.(e);
  }

  private track(sessionId: string, key: string, path: string, previous: string): void {
    let keys = this.tracked.get(sessionId);
    if (!keys) this.tracked.set(sessionId, (keys = new Map()));
    let files = keys.get(key);
    if (!files) keys.set(key, (files = new Map()));
    if (!files.has(path)) files.set(path, previous);
  }

  // Paths tracked for a session, by key (for tests and the Stop flow).
  trackedFiles(sessionId: string): Record<string, Record<string, string>> {
    const out: Record<string, Record<string, string>> = {};
    for (const [key, files] of this.tracked.get(sessionId) ?? []) out[key] = Object.fromEntries(files);
    return out;
  }

  // --- system operations -------------------------------------------------------------------------

  markSystemOperation(paths: string[]): void {
    const t = this.now();
    for (const p of paths) this.systemOps.set(p, t);
    setTimeout(() => {
      const limit = this.now() - SYSTEM_WINDOW_MS;
      for (const [p, at] of this.systemOps) if (at < limit) this.systemOps.delete(p);
    }, SYSTEM_WINDOW_MS + 100);
  }

  private isSystemOperation(path: string): boolean {
    const at = this.systemOps.get(path);
    return at !== undefined && this.now() - at < SYSTEM_WINDOW_MS;
  }

  // --- the queue ---------------------------------------------------------------------------------

  // The store of a session's index: for the panel's session with the chat's chain as it stands
  // (a restore may have moved where the session's first message is); one that is no longer the
  // panel's keeps the chain it had.
  private async service(sessionId: string): Promise<SnapshotService | null> {
    const workspace = this.host.workspace();
    if (!workspace) return null;
    const held = this.services.get(sessionId);
    const live = sessionId === this.store();
    const chain = live ? (this.host.chain?.() ?? []) : undefined;
    const key = chain ? JSON.stringify(chain) : (held?.chain ?? '[]');
    if (held && held.svc.workspacePath === workspace && held.chain === key) return held.svc;
    const svc = new SnapshotService(workspace, sessionId, this.bridge, { chain: chain ?? held?.svc.chatChain() });
    await svc.init();
    this.services.set(sessionId, { svc, chain: key });
    return svc;
  }

  private enqueue(sessionId: string, task: () => Promise<void>): void {
    let q = this.queues.get(sessionId);
    if (!q) this.queues.set(sessionId, (q = { tasks: [], running: false }));
    q.tasks.push(task);
    this.drain(sessionId);
  }

  private drain(sessionId: string): void {
    const q = this.queues.get(sessionId);
    if (!q || q.running) return;
    q.running = true;
    const done = (async () => {
      let created = 0;
      // Reports that arrive while the snapshots are made are handled before the round is
      // announced, so that its summary sees all of them.
      do {
        while (q.tasks.length > 0) {
          const task = q.tasks.shift()!;
          try {
            await task();
          } catch (error) {
            console.error('📦 [PERMISSION BACKUP] ❌ Queue task failed:', error);
          }
        }
        try {
          const svc = await this.service(sessionId);
          if (svc) {
            const result = await this.processBackups(sessionId, svc, this.streamEnded);
            if (result.errors.length > 0) console.error('[Snapshot] ❌ Errors creating snapshots:', result.errors);
            created += result.snapshotsCreated;
          }
        } catch (error) {
          console.error('[Snapshot] ❌ Failed to process backups:', error);
        }
      } while (q.tasks.length > 0);
      q.running = false;
      if (created > 0 && sessionId === this.store()) this.announce();
      this.checkRoundEnd(sessionId);
    })();
    this.drains.add(done);
    void done.finally(() => this.drains.delete(done));
  }

  // Resolves once every queue is idle (tests, and flows that must see the snapshots first).
  async idle(): Promise<void> {
    while (this.drains.size > 0) await Promise.all([...this.drains]);
  }

  // --- processing --------------------------------------------------------------------------------

  // Turns the session's tracked files into snapshots, one per message key. With `turnOver`, keys
  // still waiting for their assistant message are filed as the turn left them (see the head).
  async processBackups(sessionId: string, svc: SnapshotService, turnOver = false): Promise<ProcessResult> {
    const result: ProcessResult = { sessionId, processedMessages: [], snapshotsCreated: 0, errors: [] };
    const keys = this.tracked.get(sessionId);
    if (!keys) return result;
    const entries = this.host.entries();
    for (const [key, files] of [...keys]) {
      if (files.size === 0) continue;
      let messageId: string | undefined;
      let position: number | undefined;
      if (key.startsWith('mp-')) {
        const n = Number(key.slice(3));
        const entry = assistantAt(entries, n);
        if (entry) {
          messageId = entry.id;
          position = n;
        } else if (turnOver) {
          const target = this.turnTarget(entries, n);
          messageId = target.id;
          position = target.position;
        } else console.warn(`[BackupProcessor] ⚠️ No assistant message at position ${n} yet`);
      } else {
        const entry = entries.find((e) => e.id === key);
        if (entry && entry.type === 'assistant_message') {
          if (typeof entry.messagePosition !== 'number') {
            result.errors.push({ messageKey: key, error: `[BackupProcessor] ❌ Assistant message ${key.slice(-8)} missing messagePosition - data corruption` });
            continue;
          }
          messageId = key;
          position = entry.messagePosition;
        }
      }
      // A position before the session's first message is none of its own.
      if (messageId === undefined || position === undefined || position - svc.from < 0) continue;
      try {
        const snapshot = await svc.createSnapshot({
          messageId,
          messagePosition: position,
          source: 'assistant',
          trackedFiles: [...files.keys()],
          originalFileBackups: Object.fromEntries(files),
        });
        result.snapshotsCreated++;
        result.processedMessages.push(key);
        keys.delete(key);
        // The desktop reports a new file before it writes it: one not there yet stays tracked
        // until the turn is over.
        if (!turnOver)
          for (const [path, previous] of files)
            if (previous === '' && !snapshot.files[path]) this.track(sessionId, key, path, previous);
      } catch (error) {
        console.error(`[BackupProcessor] ❌ Failed to create snapshot for message ${messageId.slice(-8)}:`, error);
        result.errors.push({ messageKey: key, error: String(error) });
        if (error instanceof Error && /cannot be read/.test(error.message)) this.host.failed?.(error.message);
      }
    }
    return result;
  }

  // Where a finished turn's waiting edits go: its last assistant message, else a message id of
  // their own at the position the missing message would have taken.
  private turnTarget(entries: readonly ConversationEntry[], n: number): { id: string; position: number } {
    for (let i = entries.length - 1; i >= 0; i--) {
      const e = entries[i];
      if (e.type === 'user_message') break;
      if (e.type === 'assistant_message' && typeof e.messagePosition === 'number') return { id: e.id, position: e.messagePosition };
    }
    return { id: `assistant-${this.host.sessionId()}-mp${n}`, position: n };
  }

  // A new assistant message (agent text) at position n: what waited for it becomes its snapshot.
  // The snapshot is made by the session's queue, so that it never runs beside the queue's own
  // processing of the same files (each would read, hash and copy every file of the round again);
  // the round is announced by the queue once every report of the turn is filed.
  onEntriesChanged(entries: readonly ConversationEntry[]): void {
    const sessionId = this.store();
    const keys = sessionId ? this.tracked.get(sessionId) : undefined;
    if (!sessionId || !keys) return;
    let waiting = false;
    for (const k of keys.keys()) if (k.startsWith('mp-') && assistantAt(entries, Number(k.slice(3)))) waiting = true;
    if (!waiting) return;
    setTimeout(() => {
      if (!this.host.workspace()) {
        console.warn('❌ [SCOPE DEBUG] Cannot process backups - conditions failed:', { workspace: this.host.workspace() });
        return;
      }
      this.enqueue(sessionId, async () => {});
    }, 0);
  }

  // Files everything the current turn reported (waiting keys included) before a review step
  // that must see it: Stop and restore.
  async settleTurn(): Promise<void> {
    const sessionId = this.store();
    if (!sessionId) return;
    await this.idle();
    const svc = await this.service(sessionId);
    if (svc) await this.processBackups(sessionId, svc, true);
    await this.idle();
  }

  // --- the round ---------------------------------------------------------------------------------

  beginTurn(): void {
    this.backupSeen = false;
    this.streamEnded = false;
    this.roundAnnounced = false;
  }

  onStreamingEnded(): void {
    this.streamEnded = true;
    this.roundAnnounced = false;
    const sessionId = this.store();
    if (!sessionId) return;
    const waiting = [...(this.tracked.get(sessionId)?.values() ?? [])].some((f) => f.size > 0);
    if (this.backupSeen || waiting) this.enqueue(sessionId, async () => {});
    else this.checkRoundEnd(sessionId);
  }

  private announce(): void {
    this.host.reload();
    if (!this.streamEnded) return;
    if (this.roundAnnounced) {
      this.host.roundUpdated?.();
      return;
    }
    this.roundAnnounced = true;
    this.host.roundComplete();
  }

  private checkRoundEnd(sessionId: string): void {
    if (sessionId !== this.store() || !this.streamEnded || this.roundAnnounced) return;
    const q = this.queues.get(sessionId);
    if (q && (q.running || q.tasks.length > 0)) return;
    this.roundAnnounced = true;
    this.host.roundComplete();
  }

  // Forgets the snapshot services and tracked files (the panel goes away).
  dispose(): void {
    this.tracked.clear();
    this.services.clear();
    this.queues.clear();
  }
}
