// The edit tracking over recorded sequences of the desktop's reports and the conversation's
// growth: which key each report is filed under, what the snapshots record, and when the round
// is announced.
import type { ConversationEntry } from '../../chat/model/types';
import { SnapshotService } from '../store/snapshot-service';
import type { SnapshotIndex } from '../store/snapshot-types';
import { EditTracker } from '../tracking/edit-tracker';
import { noteReviewWrite } from '../store/review-writes';
import { MemoryFiles, SID, WS } from './memory-files';

type Ev =
  | { user: number }
  | { text: number }
  | { tool: string }
  // A report of the edit of the tool call `call`: the desktop's copy is taken, then the file written. A report
  // with `late` comes after the agent went on: the file was written (with `late`) when its call
  // completed, and the copy holds the content from before.
  // `source`: the desktop's watcher that reports it (none: the backup before an agent's write).
  | { backup: string; write?: string | null; type?: 'NEW' | 'EDIT'; call?: string; late?: string; source?: string }
  | { deleted: string }
  | { system: string }
  | { put: string; content: string }
  // The review writes the file (a restore, Undo), as the store does.
  | { review: string; content: string }
  | { wait: number }
  | { end: true };

function harness(tree: Record<string, string>) {
  const fs = new MemoryFiles();
  fs.seed(tree);
  let entries: ConversationEntry[] = [];
  let t = 10_000;
  const rounds: number[] = [];
  const tracker = new EditTracker(
    { sessionId: () => SID, entries: () => entries, workspace: () => WS, reload: () => {}, roundComplete: () => rounds.push(t) },
    { bridge: fs, now: () => t },
  );
  const play = async (events: Ev[]) => {
    for (const e of events) {
      t += 10;
      if ('put' in e) await fs.writeFile(`${WS}/${e.put}`, e.content);
      else if ('review' in e) {
        await fs.writeFile(`${WS}/${e.review}`, e.content);
        await noteReviewWrite(`${WS}/${e.review}`, e.content);
      } else if ('wait' in e) t += e.wait;
      else if ('user' in e) {
        entries = [...entries, { type: 'user_message', id: `u${e.user}`, content: 'x', timestamp: t, messagePosition: e.user }];
        tracker.beginTurn();
      } else if ('text' in e) {
        entries = [...entries, { type: 'assistant_message', id: `assistant-${SID}-mp${e.text}`, chunks: [{ type: 'text', content: 'ok' }], timestamp: t, messagePosition: e.text }];
        tracker.onEntriesChanged(entries);
        await new Promise((r) => setTimeout(r, 0));
      } else if ('tool' in e) {
        const data = { id: e.tool, toolCallId: e.tool, kind: 'edit', title: 'Edit', status: 'completed', content: [], permissionOptions: [] };
        entries = [...entries, { type: 'tool_call', id: e.tool, data, timestamp: t }];
      } else if ('backup' in e) {
        const copy = e.type === 'NEW' ? '' : await fs.desktopBackup(e.backup);
        if (e.late !== undefined) await fs.writeFile(`${WS}/${e.backup}`, e.late);
        tracker.onBackupCreated({ sessionId: SID, filePath: `${WS}/${e.backup}`, toolCallId: e.call, backupType: copy ? 'EDIT' : 'NEW', backupFilePath: copy || null, success: true, source: e.source });
        if (e.write !== undefined && e.write !== null) await fs.writeFile(`${WS}/${e.backup}`, e.write);
      } else if ('deleted' in e) {
        await fs.deleteFile(`${WS}/${e.deleted}`);
        await tracker.onFileDeleted({ sessionId: SID, filePath: `${WS}/${e.deleted}`, success: true });
      } else if ('system' in e) tracker.markSystemOperation([`${WS}/${e.system}`]);
      else tracker.onStreamingEnded();
      await tracker.idle();
    }
    await tracker.idle();
  };
  const index = async (): Promise<SnapshotIndex> => {
    const svc = new SnapshotService(WS, SID, fs);
    await svc.init();
    return svc.loadIndex(true);
  };
  return { fs, tracker, play, index, rounds };
}

const rows = (index: SnapshotIndex, fs: MemoryFiles) =>
  index.snapshots.map((s) =>
    [s.messageId.replace(`assistant-${SID}-`, ''), s.messagePosition, ...Object.entries(s.files).map(([p, e]) => `${p.slice(WS.length + 1)}:${e.operationType}:${e.previousBackupPath ? fs.files.get(e.previousBackupPath) : '-'}`)].join(' '),
  );

const cases: { name: string; tree: Record<string, string>; events: Ev[]; snapshots: string[]; rounds: number }[] = [
  {
    name: 'a change before the text goes under the message that follows it',
    tree: { 'a.txt': 'a\n' },
    events: [{ user: 0 }, { text: 1 }, { backup: 'a.txt', write: 'A\n' }, { text: 2 }, { end: true }],
    snapshots: ['mp2 2 a.txt:MODIFIED:a\n'],
    rounds: 1,
  },
  {
    name: 'two reports of one file keep the content from before the first',
    tree: { 'a.txt': 'a\n' },
    events: [{ user: 0 }, { backup: 'a.txt', write: 'A\n' }, { backup: 'a.txt', write: 'AA\n' }, { text: 1 }, { end: true }],
    snapshots: ['mp1 1 a.txt:MODIFIED:a\n'],
    rounds: 1,
  },
  {
    name: 'a new file is created; one reported before its write is recorded once written',
    tree: {},
    events: [{ user: 0 }, { backup: 'm.txt', type: 'NEW', write: 'm\n' }, { backup: 'n.txt', type: 'NEW' }, { text: 1 }, { put: 'n.txt', content: 'n\n' }, { end: true }],
    snapshots: ['mp1 1 m.txt:CREATED:- n.txt:CREATED:-'],
    rounds: 1,
  },
  {
    name: 'a turn that ends on an edit without text still gets its snapshot',
    tree: { 'a.txt': 'a\n' },
    events: [{ user: 0 }, { backup: 'a.txt', write: 'A\n' }, { end: true }],
    snapshots: ['mp1 1 a.txt:MODIFIED:a\n'],
    rounds: 1,
  },
  {
    name: 'a review write echoed within a second is not tracked',
    tree: { 'a.txt': 'a\n' },
    events: [{ user: 0 }, { system: 'a.txt' }, { backup: 'a.txt', write: 'A\n' }, { text: 1 }, { end: true }],
    snapshots: [],
    rounds: 1,
  },
  {
    name: "a watcher's report of a file still as the review wrote it is its echo, however late",
    tree: { 'a.txt': 'a\n' },
    events: [{ user: 0 }, { review: 'a.txt', content: 'R\n' }, { wait: 5000 }, { backup: 'a.txt', source: 'filewatcher' }, { text: 1 }, { end: true }],
    snapshots: [],
    rounds: 1,
  },
  {
    // The mark ends with the first report that is not its echo: one the desktop made before the
    // agent's write, or one dropped within the review's second that found the file changed.
    name: "an agent edit back to the review's text after another report of the file is the agent's",
    tree: { 'a.txt': 'a\n', 'b.txt': 'b\n' },
    events: [
      { user: 0 },
      { review: 'a.txt', content: 'R\n' },
      { review: 'b.txt', content: 'S\n' },
      { system: 'b.txt' },
      { backup: 'a.txt', write: 'A\n' },
      { backup: 'b.txt', late: 'B\n', source: 'filewatcher' },
      { text: 1 },
      { end: true },
      { wait: 5000 },
      { user: 2 },
      { backup: 'a.txt', late: 'R\n', source: 'filewatcher' },
      { backup: 'b.txt', late: 'S\n', source: 'acp_filewatcher' },
      { text: 3 },
      { end: true },
    ],
    snapshots: ['mp1 1 a.txt:MODIFIED:R\n', 'mp3 3 a.txt:MODIFIED:A\n b.txt:MODIFIED:B\n'],
    rounds: 2,
  },
  {
    name: 'a turn without reports announces its round at its end',
    tree: {},
    events: [{ user: 0 }, { text: 1 }, { end: true }],
    snapshots: [],
    rounds: 1,
  },
  {
    name: "a report that comes after the turn's text, or after its end, goes into the turn's snapshot",
    tree: { 'a.txt': 'a\n', 'b.txt': 'b\n', 'c.txt': 'c\n' },
    events: [
      { user: 0 },
      { tool: 'e1' },
      { backup: 'a.txt', call: 'e1', write: 'A\n' },
      { tool: 'e2' },
      { tool: 'e3' },
      { text: 1 },
      { backup: 'b.txt', call: 'e2', late: 'B\n' },
      { end: true },
      { backup: 'c.txt', call: 'e3', late: 'C\n' },
      { user: 2 },
      { tool: 'e4' },
      { text: 3 },
      { end: true },
    ],
    snapshots: ['mp1 1 a.txt:MODIFIED:a\n b.txt:MODIFIED:b\n c.txt:MODIFIED:c\n'],
    rounds: 2,
  },
  {
    name: 'a deletion before any text of the turn waits for the turn, not the previous message',
    tree: { 'a.txt': 'a\n' },
    events: [{ user: 0 }, { backup: 'a.txt', write: 'A\n' }, { text: 1 }, { end: true }, { user: 2 }, { deleted: 'a.txt' }, { text: 3 }, { end: true }],
    snapshots: ['mp1 1 a.txt:MODIFIED:a\n', 'mp3 3 a.txt:DELETED:A\n'],
    rounds: 2,
  },
];

describe('edit tracking', () => {
  it.each(cases)('$name', async ({ tree, events, snapshots, rounds }) => {
    const h = harness(tree);
    await h.play(events);
    expect(rows(await h.index(), h.fs)).toEqual(snapshots);
    expect(h.rounds).toHaveLength(rounds);
  });
});

describe('edit tracking of a large round', () => {
  // A round of many files whose text arrives while the queue still files the reports, on a tree
  // whose commands answer after a wait: the snapshot is made by one writer, so every file is read
  // once for it and the round is announced once, after it.
  it('makes the round one snapshot, reading each file once', async () => {
    const fs = new MemoryFiles();
    const names = Array.from({ length: 20 }, (_, i) => `f${i}.txt`);
    fs.seed(Object.fromEntries(names.map((n) => [n, `${n}\n`])));
    const reads = new Map<string, number>();
    const slow = new Proxy(fs, {
      get(target, prop, receiver) {
        const value = Reflect.get(target, prop, receiver);
        if (typeof value !== 'function') return value;
        return async (...args: unknown[]) => {
          if (prop === 'readFile' && String(args[0]).startsWith(`${WS}/`)) reads.set(String(args[0]), (reads.get(String(args[0])) ?? 0) + 1);
          await new Promise((r) => setTimeout(r, 1));
          return value.apply(target, args);
        };
      },
    });
    let entries: ConversationEntry[] = [{ type: 'user_message', id: 'u0', content: 'x', timestamp: 1, messagePosition: 0 }];
    const announced: number[] = [];
    const tracker = new EditTracker(
      { sessionId: () => SID, entries: () => entries, workspace: () => WS, reload: () => {}, roundComplete: () => announced.push(reads.size) },
      { bridge: slow },
    );
    tracker.beginTurn();
    for (const n of names) {
      const copy = await fs.desktopBackup(n);
      tracker.onBackupCreated({ sessionId: SID, filePath: `${WS}/${n}`, backupType: 'EDIT', backupFilePath: copy, success: true });
      await fs.writeFile(`${WS}/${n}`, `${n} edited\n`);
    }
    entries = [...entries, { type: 'assistant_message', id: `assistant-${SID}-mp1`, chunks: [{ type: 'text', content: 'ok' }], timestamp: 2, messagePosition: 1 }];
    tracker.onEntriesChanged(entries);
    await new Promise((r) => setTimeout(r, 0));
    tracker.onStreamingEnded();
    await tracker.idle();
    const svc = new SnapshotService(WS, SID, fs);
    await svc.init();
    const index = await svc.loadIndex(true);
    expect(index.snapshots).toHaveLength(1);
    expect(Object.keys(index.snapshots[0].files).sort()).toEqual(names.map((n) => `${WS}/${n}`).sort());
    expect([...reads.values()].every((n) => n === 1)).toBe(true);
    expect(announced).toEqual([names.length]);
  });
});
