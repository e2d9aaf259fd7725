// The snapshot store over an in-memory folder tree: stories of agent rounds and review
// operations, each step compared with the expected workspace tree and index.
import { SnapshotService } from '../store/snapshot-service';
import { acceptAll, rejectAll, rejectFile, rejectAfterPosition, restoreToUserMessage } from '../store/settling-and-restore';
import { ownSnapshot, type SnapshotIndex } from '../store/snapshot-types';
import { calculateDiff, encodeProjectPath, FILE_CONCURRENCY, getSnapshotIndexPath } from '../store/snapshot-utils';
import type { FileBridge } from '../store/file-bridge';
import { HOME, MemoryFiles, SID, WS, abs, agentRound } from './memory-files';
import { currentRoundFiles, roundFiles, toDiff, withTexts } from '../edits/round-diff';
import { restoreChat } from '../store/snapshot-chain';
import { installFakeNative } from '../../test/fake-native';
import type { ConversationEntry } from '../../chat/model/types';

type Edits = Record<string, string | null>;
type Step =
  | { round: [messageId: string, position: number, edits: Edits] }
  | { op: 'acceptAll' | 'rejectAll' }
  | { op: 'rejectFile'; path: string }
  | { op: 'stop'; after: number }
  | { op: 'restore'; position: number };

interface Expect {
  tree: Record<string, string>;
  // One line per snapshot: "<position> <flag> <path>:<state>/<operation> ...".
  index: string[];
  lastAccepted?: number;
  baseline?: number;
  deleted?: number;
}

async function run(fs: MemoryFiles, step: Step) {
  if ('round' in step) return agentRound(fs, ...step.round);
  const svc = new SnapshotService(WS, SID, fs);
  await svc.init();
  if (step.op === 'acceptAll') return acceptAll(svc);
  if (step.op === 'rejectAll') return rejectAll(svc);
  if (step.op === 'rejectFile') return rejectFile(svc, abs(step.path));
  if (step.op === 'stop') return void (await rejectAfterPosition(svc, step.after));
  if (step.op === 'restore') return restoreToUserMessage(svc, 'user-x', step.position);
}

async function indexOf(fs: MemoryFiles): Promise<SnapshotIndex> {
  return JSON.parse(await fs.readFile(getSnapshotIndexPath(HOME, await encodeProjectPath(WS), SID)));
}

function summary(index: SnapshotIndex): Expect {
  const at = (id?: string) => (id === undefined ? undefined : index.snapshots.findIndex((s) => s.id === id));
  return {
    tree: {},
    index: index.snapshots.map((s) =>
      [
        s.messagePosition,
        s.accepted ? 'accepted' : s.rejected ? 'rejected' : 'pending',
        ...Object.entries(s.files).map(([p, e]) => `${p.slice(WS.length + 1)}:${e.state}/${e.operationType}`),
      ].join(' '),
    ),
    lastAccepted: at(index.lastAcceptedSnapshotId),
    baseline: at(index.filesTabBaselineSnapshotId),
    deleted: index.deletedSnapshots?.length,
  };
}

const ORIGINAL = { 'a.txt': 'a1\na2\n', 'b.txt': 'b1\n' };
const ROUND1 = { 'a.txt': 'a1\nA2\n', 'b.txt': 'b1\nb2\n' };

const stories: { name: string; start: Record<string, string>; steps: [Step, Expect][] }[] = [
  {
    name: 'create, modify, reject a file, keep all, delete, reject all after an accepted snapshot, restore',
    start: ORIGINAL,
    steps: [
      [
        { round: ['m1', 1, { 'a.txt': 'a1\nA2\n', 'c.txt': 'c1\n', 'b.txt': 'b1\nb2\n' }] },
        { tree: { ...ROUND1, 'c.txt': 'c1\n' }, index: ['1 pending a.txt:PENDING/MODIFIED c.txt:PENDING/CREATED b.txt:PENDING/MODIFIED'] },
      ],
      [
        { op: 'rejectFile', path: 'c.txt' },
        { tree: ROUND1, index: ['1 pending a.txt:PENDING/MODIFIED c.txt:REJECTED/CREATED b.txt:PENDING/MODIFIED'] },
      ],
      [
        { op: 'rejectFile', path: 'c.txt' },
        { tree: ROUND1, index: ['1 pending a.txt:PENDING/MODIFIED c.txt:REJECTED/CREATED b.txt:PENDING/MODIFIED'] },
      ],
      [
        { op: 'acceptAll' },
        {
          tree: ROUND1,
          index: ['1 accepted a.txt:ACCEPTED/MODIFIED c.txt:REJECTED/CREATED b.txt:ACCEPTED/MODIFIED'],
          lastAccepted: 0,
          baseline: 0,
        },
      ],
      [
        { round: ['m3', 3, { 'b.txt': null, 'a.txt': 'a1\nA2\na3\n', 'd/e.txt': 'e\n', 'c.txt': 'c2\n' }] },
        {
          tree: { 'a.txt': 'a1\nA2\na3\n', 'd/e.txt': 'e\n', 'c.txt': 'c2\n' },
          index: [
            '1 accepted a.txt:ACCEPTED/MODIFIED c.txt:REJECTED/CREATED b.txt:ACCEPTED/MODIFIED',
            '3 pending b.txt:PENDING/DELETED a.txt:PENDING/MODIFIED d/e.txt:PENDING/CREATED c.txt:PENDING/CREATED',
          ],
          lastAccepted: 0,
          baseline: 0,
        },
      ],
      [
        { op: 'rejectAll' },
        {
          tree: ROUND1,
          index: ['1 accepted a.txt:ACCEPTED/MODIFIED c.txt:REJECTED/CREATED b.txt:ACCEPTED/MODIFIED'],
          lastAccepted: 0,
          baseline: 0,
          deleted: 1,
        },
      ],
      [
        { round: ['m5', 5, { 'a.txt': 'x\n', 'b.txt': null }] },
        {
          tree: { 'a.txt': 'x\n' },
          index: [
            '1 accepted a.txt:ACCEPTED/MODIFIED c.txt:REJECTED/CREATED b.txt:ACCEPTED/MODIFIED',
            '5 pending a.txt:PENDING/MODIFIED b.txt:PENDING/DELETED',
          ],
          lastAccepted: 0,
          baseline: 0,
          deleted: 1,
        },
      ],
      [
        { op: 'restore', position: 4 },
        {
          tree: ROUND1,
          index: ['1 accepted a.txt:ACCEPTED/MODIFIED c.txt:REJECTED/CREATED b.txt:ACCEPTED/MODIFIED'],
          lastAccepted: 0,
          baseline: 0,
          deleted: 1,
        },
      ],
      [{ op: 'restore', position: 0 }, { tree: ORIGINAL, index: [], baseline: -1, deleted: 1 }],
    ],
  },
  {
    name: 'reject all without an accepted snapshot puts back the content from before the first round',
    start: { 'a.txt': '1\n' },
    steps: [
      [{ round: ['m1', 1, { 'a.txt': '1\n2\n', 'n.txt': 'n\n' }] }, { tree: { 'a.txt': '1\n2\n', 'n.txt': 'n\n' }, index: ['1 pending a.txt:PENDING/MODIFIED n.txt:PENDING/CREATED'] }],
      [
        { round: ['m3', 3, { 'a.txt': '1\n2\n3\n', 'n.txt': null }] },
        {
          tree: { 'a.txt': '1\n2\n3\n' },
          index: ['1 pending a.txt:PENDING/MODIFIED n.txt:PENDING/CREATED', '3 pending a.txt:PENDING/MODIFIED n.txt:PENDING/DELETED'],
        },
      ],
      [
        { op: 'rejectAll' },
        {
          tree: { 'a.txt': '1\n' },
          index: ['1 rejected a.txt:REJECTED/MODIFIED n.txt:REJECTED/CREATED', '3 rejected a.txt:REJECTED/MODIFIED n.txt:REJECTED/DELETED'],
        },
      ],
      // Nothing is left pending: keeping all afterwards fails on nothing and changes no file.
      [
        { op: 'acceptAll' },
        {
          tree: { 'a.txt': '1\n' },
          index: ['1 rejected a.txt:REJECTED/MODIFIED n.txt:REJECTED/CREATED', '3 rejected a.txt:REJECTED/MODIFIED n.txt:REJECTED/DELETED'],
          lastAccepted: 1,
          baseline: 1,
        },
      ],
    ],
  },
  {
    name: 'stop puts back only the stopped turn, a file edited twice in a round keeps its first pre-image',
    start: { 'a.txt': 'a\n', 'b.txt': 'b\n' },
    steps: [
      [{ round: ['m1', 1, { 'a.txt': 'A\n' }] }, { tree: { 'a.txt': 'A\n', 'b.txt': 'b\n' }, index: ['1 pending a.txt:PENDING/MODIFIED'] }],
      [{ round: ['m3', 3, { 'b.txt': 'B\n' }] }, { tree: { 'a.txt': 'A\n', 'b.txt': 'B\n' }, index: ['1 pending a.txt:PENDING/MODIFIED', '3 pending b.txt:PENDING/MODIFIED'] }],
      [{ round: ['m3', 3, { 'b.txt': 'BB\n' }] }, { tree: { 'a.txt': 'A\n', 'b.txt': 'BB\n' }, index: ['1 pending a.txt:PENDING/MODIFIED', '3 pending b.txt:PENDING/MODIFIED'] }],
      [{ op: 'stop', after: 2 }, { tree: { 'a.txt': 'A\n', 'b.txt': 'b\n' }, index: ['1 pending a.txt:PENDING/MODIFIED', '3 rejected b.txt:REJECTED/MODIFIED'] }],
      [{ op: 'rejectFile', path: 'a.txt' }, { tree: { 'a.txt': 'a\n', 'b.txt': 'b\n' }, index: ['1 rejected a.txt:REJECTED/MODIFIED', '3 rejected b.txt:REJECTED/MODIFIED'] }],
    ],
  },
];

describe('snapshot store operations', () => {
  for (const story of stories) {
    it(story.name, async () => {
      const fs = new MemoryFiles();
      fs.seed(story.start);
      for (const [i, [step, want]] of story.steps.entries()) {
        await run(fs, step);
        const got = summary(await indexOf(fs));
        got.tree = fs.tree();
        expect({ step: i, ...got }).toEqual({
          step: i,
          tree: want.tree,
          index: want.index,
          lastAccepted: want.lastAccepted,
          baseline: want.baseline,
          deleted: want.deleted,
        });
      }
    });
  }

  it('reads a missing index as empty without writing it; the first change writes it, indented by two spaces', async () => {
    const fs = new MemoryFiles();
    const svc = new SnapshotService(WS, SID, fs);
    await svc.init();
    expect(await svc.loadIndex()).toEqual({ sessionId: SID, snapshots: [] });
    expect(await svc.getPendingPaths()).toEqual({ paths: [], oldestPendingSnapshotId: null });
    expect(await fs.fileExists(await svc.indexPath())).toBe(false);
    // Keeping all with nothing to keep changes nothing but the new index.
    await acceptAll(svc);
    expect(await fs.readFile(await svc.indexPath())).toBe(`{\n  "sessionId": "${SID}",\n  "snapshots": []\n}`);
  });

  it('never replaces an index it cannot read, and fails the operation instead', async () => {
    const fs = new MemoryFiles();
    fs.seed({ 'a.txt': 'a\n' });
    const svc = new SnapshotService(WS, SID, fs);
    await svc.init();
    const path = await svc.indexPath();
    await fs.writeFile(path, '{"sessionId": "s1", "snapsh');
    await expect(svc.createSnapshot({ messageId: 'm', messagePosition: 1, trackedFiles: [abs('a.txt')] })).rejects.toThrow(/cannot be read/);
    await expect(acceptAll(new SnapshotService(WS, SID, fs))).rejects.toThrow(/cannot be read/);
    expect(await fs.readFile(path)).toBe('{"sessionId": "s1", "snapsh');
  });

  // The page's own file commands, whose read of the index fails, and whose question whether it
  // exists fails too or answers that it does.
  it.each([
    { asked: 'fails', exists: () => Promise.reject('Permission denied') },
    { asked: 'answers it is there', exists: () => Promise.resolve(true) },
  ])('keeps an index it cannot read when asking about it $asked, and fails the operation instead', async ({ exists }) => {
    const fs = new MemoryFiles();
    fs.seed({ 'a.txt': 'a\n' });
    await agentRound(fs, 'm1', 1, { 'a.txt': 'A\n' });
    const path = getSnapshotIndexPath(HOME, await encodeProjectPath(WS), SID);
    const before = await fs.readFile(path);
    const fake = installFakeNative({ home: HOME });
    const handlers = fs.handlers();
    Object.assign(fake.handlers, handlers, {
      file_exists: (a: Record<string, unknown>) => (a.path === path ? exists() : fs.fileExists(a.path as string)),
      read_file: (a: Record<string, unknown>) => {
        if (a.filePath === path) throw 'Permission denied';
        return handlers.read_file(a);
      },
    });
    const svc = new SnapshotService(WS, SID);
    await svc.init();
    await expect(svc.getPendingPaths()).rejects.toThrow(/cannot be read.*Permission denied/);
    await expect(svc.createSnapshot({ messageId: 'm3', messagePosition: 3, trackedFiles: [abs('a.txt')] })).rejects.toThrow(/cannot be read/);
    expect(await fs.readFile(path)).toBe(before);
  });

  it('loses no snapshot when writers of one index overlap', async () => {
    const fs = new MemoryFiles();
    fs.seed({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    const one = new SnapshotService(WS, SID, fs);
    const two = new SnapshotService(WS, SID, fs);
    await one.init();
    await two.init();
    await Promise.all([
      one.createSnapshot({ messageId: 'm1', messagePosition: 1, trackedFiles: [abs('a.txt')], originalFileBackups: { [abs('a.txt')]: '' } }),
      two.createSnapshot({ messageId: 'm3', messagePosition: 3, trackedFiles: [abs('b.txt')], originalFileBackups: { [abs('b.txt')]: '' } }),
    ]);
    expect(summary(await indexOf(fs)).index).toEqual(['1 pending a.txt:PENDING/CREATED', '3 pending b.txt:PENDING/CREATED']);
  });

  // The tracking queue files four rounds of a new session one after another while the review
  // asks every query from fresh instances, a batch at the start and another after each write of
  // the index. A query's file commands are served when asked but their answers (and a write's
  // effect) arrive only after the round's next write of the index, as answers from the desktop's
  // worker threads may: so queries meet the index missing and being written. No query writes the
  // index, and every round stays in it.
  it('keeps every round when many queries race the saves of the index', async () => {
    const fs = new MemoryFiles();
    fs.seed({ 'a.txt': 'a\n', 'b.txt': 'b\n', 'c.txt': 'c\n' });
    const indexPath = getSnapshotIndexPath(HOME, await encodeProjectPath(WS), SID);
    let done = false;
    let waiting: (() => void)[] = [];
    const afterNextSave = (then: () => void) => (done ? then() : waiting.push(then));
    const plainWrite = fs.writeFile.bind(fs);
    fs.writeFile = async (p: string, content: string) => {
      const stamp = await plainWrite(p, content);
      if (p !== indexPath) return stamp;
      const now = waiting;
      waiting = [];
      for (const then of now) then();
      ask();
      return stamp;
    };
    const late = <T,>(serve: () => Promise<T>): Promise<T> => {
      const answer = serve();
      // A failure (a read of the index not written yet) is handed on later, with the answer.
      answer.catch(() => {});
      return new Promise((resolve, reject) => afterNextSave(() => void answer.then(resolve, reject)));
    };
    const view: FileBridge = {
      readFile: (p) => late(() => fs.readFile(p)),
      fileExists: (p) => late(() => fs.fileExists(p)),
      writeFile: (p, content) => new Promise((resolve, reject) => afterNextSave(() => void plainWrite(p, content).then(resolve, reject))),
      createDirectory: (p) => fs.createDirectory(p),
      deleteFile: (p) => fs.deleteFile(p),
      homeDir: () => fs.homeDir(),
      listDirectory: (p) => late(() => fs.listDirectory(p)),
    };
    const asks: ((svc: SnapshotService) => Promise<unknown>)[] = [
      (svc) => svc.getPendingPaths(),
      (svc) => svc.getCurrentRoundCounts(),
      (svc) => svc.getLastRoundEdits(),
      (svc) => svc.getFileDiffContent(abs('a.txt')),
      (svc) => svc.findFileInPendingSnapshots(abs('b.txt')),
      (svc) => svc.getLastAcceptedSnapshot(),
      (svc) => svc.isFileRejectedOrAccepted(abs('c.txt')),
      (svc) => currentRoundFiles(svc),
    ];
    const queries: Promise<unknown>[] = [];
    function ask() {
      if (!done) for (const query of asks) queries.push(query(new SnapshotService(WS, SID, view)));
    }
    // The panel set the store's folders up when the session began.
    await new SnapshotService(WS, SID, fs).init();
    ask();
    for (const [i, rel] of ['a.txt', 'b.txt', 'c.txt', 'a.txt'].entries()) await agentRound(fs, `m${2 * i + 1}`, 2 * i + 1, { [rel]: `${rel} ${i}\n` });
    done = true;
    for (const then of waiting) then();
    expect((await Promise.allSettled(queries)).filter((q) => q.status === 'rejected')).toEqual([]);
    expect(queries.length).toBeGreaterThan(4 * asks.length);
    expect(summary(await indexOf(fs)).index).toEqual([
      '1 pending a.txt:PENDING/MODIFIED',
      '3 pending b.txt:PENDING/MODIFIED',
      '5 pending c.txt:PENDING/MODIFIED',
      '7 pending a.txt:PENDING/MODIFIED',
    ]);
    // The index was written by the rounds alone: each creation once, the first the empty index too.
    expect(fs.writes.filter((p) => p === indexPath)).toHaveLength(5);
  });

  // What the page read or wrote of an index is taken again by its queries while it wrote nothing
  // since, so a long session's index is not read and parsed whole several times a turn; a change
  // reads the file (another window or a hand may have written it) but parses only a text it does
  // not know. A reading that a write overtook is not taken, and an operation that failed halfway
  // leaves the index as the file holds it.
  it('reads an index it already holds for a query from no file, and holds only what the file holds', async () => {
    const fs = new MemoryFiles();
    fs.seed({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    const indexPath = getSnapshotIndexPath(HOME, await encodeProjectPath(WS), SID);
    await agentRound(fs, 'm1', 1, { 'a.txt': 'A\n' });
    const readsOfIndex = () => fs.reads.filter((p) => p === indexPath).length;
    const before = readsOfIndex();
    const parse = vi.spyOn(JSON, 'parse');
    const indexParses = () => parse.mock.calls.filter(([text]) => typeof text === 'string' && text.includes('"snapshots"')).length;
    expect((await new SnapshotService(WS, SID, fs).getPendingPaths()).paths).toEqual([abs('a.txt')]);
    expect(readsOfIndex()).toBe(before);
    // A change asks for the file's stamp, and reads no index while the file is as the page wrote it.
    const stampsOfIndex = () => fs.stamps.filter((p) => p === indexPath).length;
    const stamped = stampsOfIndex();
    await acceptAll(new SnapshotService(WS, SID, fs));
    expect(readsOfIndex()).toBe(before);
    expect(stampsOfIndex()).toBeGreaterThan(stamped);
    expect(summary(await new SnapshotService(WS, SID, fs).loadIndex(true)).index).toEqual(['1 accepted a.txt:ACCEPTED/MODIFIED']);
    expect(readsOfIndex()).toBe(before);
    expect(indexParses()).toBe(0);
    parse.mockRestore();

    // A change that throws after changing its copy (a snapshot it made its own, and the list): the
    // next reading has the index of the file. A snapshot it did not make its own it cannot change.
    await expect(new SnapshotService(WS, SID, fs).change(async (index) => {
      expect(() => (index.snapshots[0].files[abs('a.txt')].state = 'REJECTED')).toThrow(TypeError);
      ownSnapshot(index, index.snapshots[0]).files[abs('a.txt')].state = 'REJECTED';
      index.snapshots.length = 0;
      throw new Error('halfway');
    })).rejects.toThrow('halfway');
    expect(summary(await new SnapshotService(WS, SID, fs).loadIndex(true)).index).toEqual(['1 accepted a.txt:ACCEPTED/MODIFIED']);

    // A reading whose answer comes after a round's save was written: the page keeps the save's.
    const page = fs.reopened();
    let answer: () => void = () => {};
    const held = new Promise<void>((resolve) => (answer = resolve));
    const plainRead = page.readFile.bind(page);
    let holdNext = true;
    page.readFile = async (p: string) => {
      const text = plainRead(p);
      if (p === indexPath && holdNext) {
        holdNext = false;
        await held;
      }
      return text;
    };
    const early = new SnapshotService(WS, SID, page).loadIndex(true);
    await new Promise((resolve) => setTimeout(resolve, 0));
    await agentRound(page, 'm3', 3, { 'b.txt': 'B\n' });
    answer();
    expect((await early).snapshots).toHaveLength(1);
    expect(summary(await new SnapshotService(WS, SID, page).loadIndex(true)).index).toEqual(['1 accepted a.txt:ACCEPTED/MODIFIED', '3 pending b.txt:PENDING/MODIFIED']);
  });

  // Another window that loaded the same session from the history writes its index too, and so may
  // a hand: this page's next keep, undo or snapshot works on what the file holds then, not on the
  // page's own copy of the index (which its queries may go on taking).
  const otherWriters = [
    {
      name: "another window's Undo of a.txt",
      change: (index: SnapshotIndex) => {
        index.snapshots[0].files[abs('a.txt')].state = 'REJECTED';
        index.snapshots[0].actionLog = [{ actionId: 'act-1-abcdef', timestamp: 1, type: 'reject', files: [abs('a.txt')] }];
      },
      kept: (index: SnapshotIndex) => index.snapshots[0].files[abs('a.txt')].state === 'REJECTED' && index.snapshots[0].actionLog?.[0].actionId === 'act-1-abcdef',
    },
    {
      name: 'a hand edit',
      change: (index: SnapshotIndex) => Object.assign(index, { note: 'by hand' }),
      kept: (index: SnapshotIndex) => (index as SnapshotIndex & { note?: string }).note === 'by hand',
    },
  ];
  // Each of this page's changes, and the state of a file it leaves.
  const pageChanges = [
    { name: 'keep all', run: (svc: SnapshotService) => acceptAll(svc), file: 'b.txt', state: 'ACCEPTED', text: 'B\n' },
    { name: 'undo of b.txt', run: (svc: SnapshotService) => rejectFile(svc, abs('b.txt')), file: 'b.txt', state: 'REJECTED', text: 'b\n' },
    {
      name: 'a snapshot',
      run: (svc: SnapshotService) => svc.createSnapshot({ messageId: 'm3', messagePosition: 3, trackedFiles: [abs('c.txt')], originalFileBackups: { [abs('c.txt')]: '' } }),
      file: 'c.txt',
      state: 'PENDING',
      text: 'c\n',
    },
  ];
  it.each(otherWriters.flatMap((other) => pageChanges.map((mine) => ({ other, mine, name: `${other.name}, then this page's ${mine.name}` }))))(
    '$name: the change keeps what the other writer wrote',
    async ({ other, mine }) => {
      const fs = new MemoryFiles();
      fs.seed({ 'a.txt': 'a\n', 'b.txt': 'b\n', 'c.txt': 'c\n' });
      await agentRound(fs, 'm1', 1, { 'a.txt': 'A\n', 'b.txt': 'B\n' });
      // The page knows the index: it wrote it, and a query read it.
      expect((await new SnapshotService(WS, SID, fs).getPendingPaths()).paths).toHaveLength(2);
      const path = getSnapshotIndexPath(HOME, await encodeProjectPath(WS), SID);
      const index = await indexOf(fs);
      other.change(index);
      fs.files.set(path, JSON.stringify(index, null, 2));
      const svc = new SnapshotService(WS, SID, fs);
      await svc.init();
      await mine.run(svc);
      const after = await indexOf(fs);
      expect(other.kept(after)).toBe(true);
      // And the page's own change is in it too.
      const states = Object.fromEntries(after.snapshots.flatMap((x) => Object.entries(x.files)).map(([p, e]) => [p.slice(WS.length + 1), e.state]));
      expect([states[mine.file], fs.tree()[mine.file]]).toEqual([mine.state, mine.text]);
    },
  );

  // The other writer comes the moment this page's save of the index is done, before the page asks
  // anything more: the page keeps the stamp its own write answered, so its next change reads what
  // the other wrote instead of taking the page's copy for the file.
  it.each(otherWriters)("$name right after this page's save: the page's next change keeps it", async (other) => {
    const fs = new MemoryFiles();
    fs.seed({ 'a.txt': 'a\n', 'b.txt': 'b\n', 'c.txt': 'c\n' });
    await agentRound(fs, 'm1', 1, { 'a.txt': 'A\n', 'b.txt': 'B\n' });
    const path = getSnapshotIndexPath(HOME, await encodeProjectPath(WS), SID);
    fs.afterWrite = (p) => {
      if (p !== path) return;
      fs.afterWrite = undefined;
      const index = JSON.parse(fs.files.get(path)!) as SnapshotIndex;
      other.change(index);
      fs.files.set(path, JSON.stringify(index, null, 2));
    };
    const svc = new SnapshotService(WS, SID, fs);
    await svc.init();
    await svc.createSnapshot({ messageId: 'm3', messagePosition: 3, trackedFiles: [abs('c.txt')], originalFileBackups: { [abs('c.txt')]: '' } });
    expect(fs.afterWrite).toBeUndefined();
    await acceptAll(new SnapshotService(WS, SID, fs));
    expect(other.kept(await indexOf(fs))).toBe(true);
  });

  // The time a snapshot was settled is the time of the keep-all that settled it; a later keep-all
  // settles the rounds it finds pending and leaves the others as they were.
  it('a keep-all leaves the snapshots an earlier one settled as that one left them', async () => {
    const fs = new MemoryFiles();
    fs.seed({ 'a.txt': 'a\n' });
    let clock = 1000;
    const keep = () => acceptAll(new SnapshotService(WS, SID, fs, { now: () => clock }));
    await agentRound(fs, 'm1', 1, { 'a.txt': 'A\n' });
    await keep();
    clock = 2000;
    await agentRound(fs, 'm3', 3, { 'a.txt': 'AA\n' });
    await keep();
    const index = await indexOf(fs);
    expect(index.snapshots.map((x) => [x.accepted, x.acceptedTimestamp, (x.actionLog ?? []).map((a) => `${a.type} ${a.timestamp}`)])).toEqual([
      [true, 1000, ['accept-all 1000']],
      [true, 2000, ['accept-all 2000']],
    ]);
    expect([index.lastAcceptedSnapshotId, index.filesTabBaselineSnapshotId]).toEqual([index.snapshots[1].id, index.snapshots[1].id]);
  });

  it('touches nothing outside the workspace and reads copies only from the store', async () => {
    const fs = new MemoryFiles();
    fs.files.set('/etc/motd', 'hello\n');
    fs.dirs.add('/etc');
    fs.seed({ 'a.txt': 'a\n' });
    const svc = new SnapshotService(WS, SID, fs);
    await svc.init();
    // An event that names a path outside the workspace or a copy outside the store records nothing.
    await svc.createSnapshot({
      messageId: 'm1',
      messagePosition: 1,
      trackedFiles: ['/etc/motd', `${WS}/../etc/motd`, abs('a.txt')],
      originalFileBackups: { '/etc/motd': '', [abs('a.txt')]: '/etc/motd' },
    });
    expect(summary(await indexOf(fs)).index).toEqual(['1 pending']);
    // A hand-edited index cannot make the review write or delete outside the workspace.
    const index = await indexOf(fs);
    index.snapshots[0].files['/etc/motd'] = { backupPath: '/etc/motd', contentHash: 'x', size: 1, modifiedTime: 1, state: 'PENDING', operationType: 'CREATED' };
    index.snapshots[0].files[`${WS}/x/../../etc/motd`] = { previousBackupPath: '/etc/motd', contentHash: 'x', size: 1, modifiedTime: 1, state: 'PENDING', operationType: 'DELETED' };
    await fs.writeFile(await svc.indexPath(), JSON.stringify(index));
    const reopened = new SnapshotService(WS, SID, fs.reopened());
    await expect(rejectFile(reopened, '/etc/motd')).rejects.toThrow(/outside the workspace/);
    await expect(rejectFile(reopened, `${WS}/x/../../etc/motd`)).rejects.toThrow(/outside the workspace/);
    expect(fs.files.get('/etc/motd')).toBe('hello\n');
    await expect(new SnapshotService(WS, '../other', fs).init()).rejects.toThrow(/Invalid session id/);
  });

  // A restore tries every file: one the desktop will not write or remove is answered with its
  // reason, the others are put back, and the chain is cut as for a whole restore, but for the
  // entries of the files that were not put back: a second try, once the desktop writes again,
  // reaches them and ends as a whole restore would have.
  it.each([
    {
      name: 'to a snapshot',
      position: 2,
      failed: [{ path: 'a.txt', reason: 'Permission denied' }],
      tree: { 'a.txt': 'AA\n', 'b.txt': 'B\n' },
      kept: ['1 pending a.txt:PENDING/MODIFIED b.txt:PENDING/CREATED', '3 pending a.txt:PENDING/MODIFIED'],
      again: { tree: { 'a.txt': 'A\n', 'b.txt': 'B\n' }, index: ['1 pending a.txt:PENDING/MODIFIED b.txt:PENDING/CREATED'] },
    },
    {
      name: 'before every snapshot',
      position: 0,
      failed: [
        { path: 'a.txt', reason: 'Permission denied' },
        { path: 'b.txt', reason: 'Read-only file system' },
      ],
      tree: { 'a.txt': 'AA\n', 'b.txt': 'BB\n' },
      kept: ['1 pending a.txt:PENDING/MODIFIED b.txt:PENDING/CREATED', '3 pending a.txt:PENDING/MODIFIED b.txt:PENDING/MODIFIED'],
      again: { tree: { 'a.txt': 'a\n' }, index: [] },
    },
  ])('restoring $name goes on past the files it cannot put back, answers them and keeps them for a second try', async ({ position, failed, tree, kept, again }) => {
    const fs = new MemoryFiles();
    fs.seed({ 'a.txt': 'a\n', 'c.txt': 'c\n' });
    await agentRound(fs, 'm1', 1, { 'a.txt': 'A\n', 'b.txt': 'B\n' });
    await agentRound(fs, 'm3', 3, { 'a.txt': 'AA\n', 'b.txt': 'BB\n', 'c.txt': 'CC\n' });
    // The desktop writes no a.txt and removes no b.txt.
    const write = fs.writeFile.bind(fs);
    const remove = fs.deleteFile.bind(fs);
    fs.writeFile = async (p, content) => (p === abs('a.txt') ? Promise.reject('Permission denied') : write(p, content));
    fs.deleteFile = async (p) => (p === abs('b.txt') ? Promise.reject('Read-only file system') : remove(p));
    const answered = (await restoreToUserMessage(new SnapshotService(WS, SID, fs), 'u', position)).failures;
    expect(answered).toEqual(failed.map((f) => ({ ...f, path: abs(f.path) })));
    expect(fs.tree()).toEqual({ ...tree, 'c.txt': 'c\n' });
    expect(summary(await indexOf(fs)).index).toEqual(kept);
    fs.writeFile = write;
    fs.deleteFile = remove;
    expect((await restoreToUserMessage(new SnapshotService(WS, SID, fs), 'u', position)).failures).toEqual([]);
    expect(fs.tree()).toEqual({ ...again.tree, 'c.txt': 'c\n' });
    expect(summary(await indexOf(fs)).index).toEqual(again.index);
  });

  // A step that puts a created file back removes it. When the file's folder refuses the deletion
  // (made immutable), or cannot be searched (`chmod a-x`: the desktop's `file_exists` then answers
  // false for the file that is there), the step names the file with the reason and leaves its
  // change waiting (the modified file beside it is put back), and the next try, once the folder
  // lets go, removes it.
  const H = abs('sub/h.txt');
  const locks = [
    {
      lock: 'refuses its deletion',
      reason: 'Operation not permitted',
      close: (fs: MemoryFiles) => {
        const remove = fs.deleteFile.bind(fs);
        fs.deleteFile = async (p) => (p === H ? Promise.reject('Operation not permitted') : remove(p));
        return () => void (fs.deleteFile = remove);
      },
    },
    {
      lock: 'cannot be searched',
      reason: `Failed to delete file ${H}: Permission denied (os error 13)`,
      close: (fs: MemoryFiles) => {
        fs.unsearchable.add(abs('sub'));
        return () => void fs.unsearchable.delete(abs('sub'));
      },
    },
  ];
  const undoH = (svc: SnapshotService) => rejectFile(svc, H).then(
    () => [],
    (error: unknown) => [{ path: H, reason: String(error) }],
  );
  it.each([
    {
      name: 'Undo of the file',
      kept: false,
      op: undoH,
      tree: { 'a.txt': 'A\n', 'b.txt': 'b\n', 'sub/h.txt': 'h\n' },
      index: ['3 pending a.txt:PENDING/MODIFIED sub/h.txt:PENDING/CREATED'],
      again: ['3 pending a.txt:PENDING/MODIFIED sub/h.txt:REJECTED/CREATED'],
    },
    {
      name: 'Stop',
      kept: false,
      op: async (svc: SnapshotService) => (await rejectAfterPosition(svc, 2)).failures,
      tree: { 'a.txt': 'a\n', 'b.txt': 'b\n', 'sub/h.txt': 'h\n' },
      index: ['3 pending a.txt:REJECTED/MODIFIED sub/h.txt:PENDING/CREATED'],
      again: ['3 rejected a.txt:REJECTED/MODIFIED sub/h.txt:REJECTED/CREATED'],
    },
    {
      name: 'reject all',
      kept: false,
      op: rejectAll,
      tree: { 'a.txt': 'a\n', 'b.txt': 'b\n', 'sub/h.txt': 'h\n' },
      index: ['3 pending a.txt:REJECTED/MODIFIED sub/h.txt:PENDING/CREATED'],
      again: ['3 rejected a.txt:REJECTED/MODIFIED sub/h.txt:REJECTED/CREATED'],
    },
    {
      name: 'reject all after a kept round',
      kept: true,
      op: rejectAll,
      tree: { 'a.txt': 'a\n', 'b.txt': 'B\n', 'sub/h.txt': 'h\n' },
      index: ['1 accepted b.txt:ACCEPTED/MODIFIED', '3 pending sub/h.txt:PENDING/CREATED'],
      again: ['1 accepted b.txt:ACCEPTED/MODIFIED'],
    },
    {
      name: 'a restore to before the round',
      kept: false,
      op: async (svc: SnapshotService) => (await restoreToUserMessage(svc, 'u', 2)).failures,
      tree: { 'a.txt': 'a\n', 'b.txt': 'b\n', 'sub/h.txt': 'h\n' },
      index: ['3 pending sub/h.txt:PENDING/CREATED'],
      again: [],
    },
  ].flatMap((step) => locks.map((lock) => ({ ...step, ...lock }))))(
    '$name of a created file whose folder $lock names it and leaves its change waiting',
    async ({ kept, op, tree, index, again, reason, close }) => {
      const fs = new MemoryFiles();
      fs.seed({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
      if (kept) {
        await agentRound(fs, 'm1', 1, { 'b.txt': 'B\n' });
        await acceptAll(new SnapshotService(WS, SID, fs));
      }
      await agentRound(fs, 'm3', 3, { 'a.txt': 'A\n', 'sub/h.txt': 'h\n' });
      const open = close(fs);
      expect(await op(new SnapshotService(WS, SID, fs))).toEqual([{ path: H, reason }]);
      expect(fs.tree()).toEqual(tree);
      expect(summary(await indexOf(fs)).index).toEqual(index);
      open();
      expect(await op(new SnapshotService(WS, SID, fs))).toEqual([]);
      const { ['sub/h.txt']: removed, ...rest } = tree;
      expect([removed, fs.tree()]).toEqual(['h\n', rest]);
      expect(summary(await indexOf(fs)).index).toEqual(again);
    },
  );

  // The entries a restore kept for a file it could not write are no round: a reject all after the
  // kept round before them neither writes that file nor cuts them from the chain, so a later
  // restore still reaches them.
  it('reject all after a kept round leaves the entries a restore kept, also while their file cannot be written', async () => {
    const fs = new MemoryFiles();
    fs.seed({ 'f.txt': 'f\n', 'g.txt': 'g\n' });
    const svc = () => new SnapshotService(WS, SID, fs);
    await agentRound(fs, 'm1', 1, { 'g.txt': 'G\n' });
    await acceptAll(svc());
    await agentRound(fs, 'm3', 3, { 'f.txt': 'F\n' });
    const write = fs.writeFile.bind(fs);
    fs.writeFile = async (p, content) => (p === abs('f.txt') ? Promise.reject('Permission denied') : write(p, content));
    expect((await restoreToUserMessage(svc(), 'u', 2)).failures).toEqual([{ path: abs('f.txt'), reason: 'Permission denied' }]);
    // The message is sent again and its round changes g.txt.
    await agentRound(fs, 'm3', 3, { 'g.txt': 'GG\n' });
    const chain = (index: SnapshotIndex) => index.snapshots.map((x) => `${x.source === 'unrestored' ? 'kept ' : ''}${summary({ ...index, snapshots: [x] }).index[0]}`);
    expect(chain(await indexOf(fs))).toEqual(['1 accepted g.txt:ACCEPTED/MODIFIED', 'kept 3 pending f.txt:PENDING/MODIFIED', '3 pending g.txt:PENDING/MODIFIED']);
    expect(await rejectAll(svc())).toEqual([]);
    expect(fs.tree()).toEqual({ 'f.txt': 'F\n', 'g.txt': 'G\n' });
    expect(chain(await indexOf(fs))).toEqual(['1 accepted g.txt:ACCEPTED/MODIFIED', 'kept 3 pending f.txt:PENDING/MODIFIED']);
    fs.writeFile = write;
    expect((await restoreToUserMessage(svc(), 'u', 2)).failures).toEqual([]);
    expect(fs.tree()).toEqual({ 'f.txt': 'f\n', 'g.txt': 'G\n' });
  });

  // A chat that later agent sessions took over: each session's rounds lie in its own index at its
  // own positions, and restoring the chat walks its sessions newest first. A session left with no
  // snapshot drops out of the chain, but for the chat's newest; one that kept a file it could not
  // put back stays, and a second try reaches it.
  describe('a chat over the indexes of several sessions', () => {
    const A = { sessionId: 'sa', from: 0 };
    const B = { sessionId: 'sb', from: 2 };
    const C = { sessionId: 'sc', from: 4 };
    // The chat: A's round edits a.txt (its answer at chat position 1), B's edits b.txt (3), C's c.txt (5).
    async function chat(fs: MemoryFiles) {
      fs.seed({ 'a.txt': 'a\n', 'b.txt': 'b\n', 'c.txt': 'c\n' });
      const rounds = [
        [[A], 1, 'a.txt'],
        [[B, A], 3, 'b.txt'],
        [[C, B, A], 5, 'c.txt'],
      ] as const;
      for (const [chain, position, rel] of rounds) {
        const svc = new SnapshotService(WS, chain[0].sessionId, fs, { chain: [...chain] });
        await svc.init();
        const copy = await fs.desktopBackup(rel, chain[0].sessionId);
        await fs.writeFile(abs(rel), rel.toUpperCase());
        await svc.createSnapshot({ messageId: `m${position}`, messagePosition: position, trackedFiles: [abs(rel)], originalFileBackups: { [abs(rel)]: copy } });
      }
      return new SnapshotService(WS, C.sessionId, fs, { chain: [C, B, A] });
    }
    const own = async (fs: MemoryFiles, sessionId: string) =>
      (await new SnapshotService(WS, sessionId, fs).loadIndex(true)).snapshots.map((x) => `${x.messagePosition} ${Object.keys(x.files).map((f) => f.slice(WS.length + 1))}`);

    it('records each round at its session\'s own position and lists the chat\'s rounds at the chat\'s', async () => {
      const fs = new MemoryFiles();
      const store = await chat(fs);
      expect([await own(fs, 'sa'), await own(fs, 'sb'), await own(fs, 'sc')]).toEqual([['1 a.txt'], ['1 b.txt'], ['1 c.txt']]);
      expect((await store.chatIndex()).snapshots.map((x) => x.messagePosition)).toEqual([1, 3, 5]);
      expect((await store.getLastRoundEdits()).files.map((f) => f.filename)).toEqual(['c.txt']);
      await expect(store.createSnapshot({ messageId: 'm3', messagePosition: 3, trackedFiles: [abs('c.txt')] })).rejects.toThrow(/before the session's first message/);
    });

    it.each([
      { name: "the last session's first message", position: 4, tree: { 'a.txt': 'A.TXT', 'b.txt': 'B.TXT', 'c.txt': 'c\n' }, chain: ['sc@4', 'sb@2', 'sa@0'] },
      { name: "the second session's first message", position: 2, tree: { 'a.txt': 'A.TXT', 'b.txt': 'b\n', 'c.txt': 'c\n' }, chain: ['sc@4', 'sa@0'] },
      { name: 'the first message', position: 0, tree: { 'a.txt': 'a\n', 'b.txt': 'b\n', 'c.txt': 'c\n' }, chain: ['sc@4'] },
    ])('restoring to $name puts back the rounds after it, in every session', async ({ position, tree, chain }) => {
      const fs = new MemoryFiles();
      const store = await chat(fs);
      const restored = await restoreChat(store, 'u', position);
      expect(restored.failures).toEqual([]);
      expect(fs.tree()).toEqual(tree);
      expect(restored.chain.map((l) => `${l.sessionId}@${l.from}`)).toEqual(chain);
    });

    it('keeps a session it could not put back whole in the chain, and a second try reaches its file', async () => {
      const fs = new MemoryFiles();
      const store = await chat(fs);
      const write = fs.writeFile.bind(fs);
      fs.writeFile = async (p, content) => (p === abs('b.txt') ? Promise.reject('Permission denied') : write(p, content));
      const first = await restoreChat(store, 'u', 0);
      expect(first.failures).toEqual([{ path: abs('b.txt'), reason: 'Permission denied' }]);
      expect(first.chain.map((l) => `${l.sessionId}@${l.from}`)).toEqual(['sc@4', 'sb@2']);
      expect(fs.tree()).toEqual({ 'a.txt': 'a\n', 'b.txt': 'B.TXT', 'c.txt': 'c\n' });
      // The chat goes on from its start in the last session (the review moves its first message
      // there); the second try, once the desktop writes again, puts b.txt back.
      fs.writeFile = write;
      const rebased = [{ ...C, from: 0 }, B];
      const again = await restoreChat(new SnapshotService(WS, C.sessionId, fs, { chain: rebased }), 'u', 0);
      expect(again.failures).toEqual([]);
      expect(fs.tree()).toEqual({ 'a.txt': 'a\n', 'b.txt': 'b\n', 'c.txt': 'c\n' });
      expect(again.chain.map((l) => `${l.sessionId}@${l.from}`)).toEqual(['sc@0']);
    });
  });

  // What a restore answers it changed is what it wrote or removed: a file that already holds its
  // content at the checkpoint is not written again (nor echoed by the watchers).
  it.each([
    { name: 'with a round after the checkpoint', edit: true, changed: 1 },
    { name: 'with nothing after the checkpoint', edit: false, changed: 0 },
  ])('a restore $name answers how many files it changed', async ({ edit, changed }) => {
    const fs = new MemoryFiles();
    fs.seed({ 'a.txt': 'a\n' });
    await agentRound(fs, 'm1', 1, { 'a.txt': 'A\n' });
    if (edit) await agentRound(fs, 'm3', 3, { 'a.txt': 'AA\n' });
    const writes = fs.writes.length;
    const restored = await restoreToUserMessage(new SnapshotService(WS, SID, fs), 'u', 2);
    expect([restored.changed, fs.tree()]).toEqual([changed, { 'a.txt': 'A\n' }]);
    expect(fs.writes.slice(writes).filter((p) => p === abs('a.txt'))).toHaveLength(changed);
  });

  // An index the build before wrote for a chat that a later session took over: the later session's
  // rounds were recorded into the first session's index, at the chat's positions. That session,
  // loaded alone from the history, restores its own rounds only and leaves the other one's as they
  // are, in the files and in the index.
  it.each([
    { name: 'to its second message', position: 2, tree: { 'a.txt': 'A1\n', 'b.txt': 'B\n' }, index: ['1 a.txt', '5 b.txt'] },
    { name: 'to its first message', position: 0, tree: { 'a.txt': 'a\n', 'b.txt': 'B\n' }, index: ['5 b.txt'] },
  ])('a session alone restored $name leaves the rounds of another session in its index alone', async ({ position, tree, index }) => {
    const fs = new MemoryFiles();
    fs.seed({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    await agentRound(fs, `assistant-${SID}-mp1`, 1, { 'a.txt': 'A1\n' });
    await agentRound(fs, `assistant-${SID}-mp3`, 3, { 'a.txt': 'A2\n' });
    await agentRound(fs, 'assistant-s2-mp5', 5, { 'b.txt': 'B\n' });
    const restored = await restoreToUserMessage(new SnapshotService(WS, SID, fs.reopened()), 'u', position);
    expect(restored.failures).toEqual([]);
    expect(fs.tree()).toEqual(tree);
    expect((await indexOf(fs)).snapshots.map((x) => `${x.messagePosition} ${Object.keys(x.files).map((f) => f.slice(WS.length + 1))}`)).toEqual(index);
  });

  it('fails a restore on a snapshot without position before touching a file', async () => {
    const fs = new MemoryFiles();
    fs.seed({ 'a.txt': 'a\n' });
    await agentRound(fs, 'm1', 1, { 'a.txt': 'A\n' });
    const index = await indexOf(fs);
    delete (index.snapshots[0] as Partial<(typeof index.snapshots)[0]>).messagePosition;
    await fs.writeFile(await new SnapshotService(WS, SID, fs).indexPath(), JSON.stringify(index));
    const svc = new SnapshotService(WS, SID, fs.reopened());
    await expect(restoreToUserMessage(svc, 'u', 0)).rejects.toThrow(/missing messagePosition - data corruption/);
    expect(fs.tree()).toEqual({ 'a.txt': 'A\n' });
  });
});

describe('queries', () => {
  it('lists the round with the line counts of old against new text', async () => {
    const fs = new MemoryFiles();
    fs.seed({ 'a.txt': 'one\ntwo\nthree\n', 'gone.txt': 'x\ny\n' });
    await agentRound(fs, 'm1', 1, { 'gone.txt': 'x\ny\nz\n' });
    await acceptAll(new SnapshotService(WS, SID, fs));
    await agentRound(fs, 'm3', 3, { 'a.txt': 'one\n2\nthree\nfour\n', 'new.txt': 'n\n', 'gone.txt': null });
    const svc = new SnapshotService(WS, SID, fs);
    const pick = (files: { filename: string; additions: number; deletions: number; operationType?: string }[]) =>
      files.map((f) => `${f.filename} +${f.additions} -${f.deletions} ${f.operationType}`);
    const want = ['a.txt +2 -1 MODIFIED', 'new.txt +1 -0 CREATED', 'gone.txt +0 -4 DELETED'];
    expect(pick(await svc.getCurrentRoundCounts())).toEqual(want);
    expect(pick((await svc.getLastRoundEdits()).files)).toEqual(want);
    expect((await svc.getPendingPaths()).paths).toEqual(['a.txt', 'new.txt', 'gone.txt'].map(abs));
    expect(await svc.getFileDiffContent(abs('a.txt'))).toEqual({ oldText: 'one\ntwo\nthree\n', newText: 'one\n2\nthree\nfour\n' });
    // The summary card's counts (the entries' own, and the round diff's) agree with the queries.
    const card = (files: { filename: string; additions: number; deletions: number }[]) => files.map((f) => `${f.filename} +${f.additions} -${f.deletions}`);
    const cardWant = want.map((w) => w.replace(/ [A-Z]+$/, ''));
    expect(card(await svc.getCurrentRoundCounts())).toEqual(cardWant);
    expect(card(await currentRoundFiles(svc))).toEqual(cardWant);
    const entries = [
      { type: 'user_message', id: 'u0', content: 'one', timestamp: 1, messagePosition: 0, userRoundPosition: 0 },
      { type: 'assistant_message', id: 'm1', chunks: [], timestamp: 2, messagePosition: 1 },
      { type: 'user_message', id: 'u2', content: 'two', timestamp: 3, messagePosition: 2, userRoundPosition: 1 },
      { type: 'assistant_message', id: 'm3', chunks: [], timestamp: 4, messagePosition: 3 },
    ] as ConversationEntry[];
    expect(card(await roundFiles(svc, entries))).toEqual(cardWant);
  });

  it('counts a file the round changed and then removed by its whole text from before the round', async () => {
    const fs = new MemoryFiles();
    fs.seed({ 'x.txt': 'a\nb\nc\n' });
    await agentRound(fs, 'm3', 3, { 'x.txt': 'a\nb\nc\nd\n' });
    await agentRound(fs, 'm4', 4, { 'x.txt': null });
    const svc = new SnapshotService(WS, SID, fs);
    const entries = [
      { type: 'user_message', id: 'u0', content: 'one', timestamp: 1, messagePosition: 0, userRoundPosition: 0 },
      { type: 'assistant_message', id: 'm1', chunks: [], timestamp: 2, messagePosition: 1 },
      { type: 'user_message', id: 'u2', content: 'two', timestamp: 3, messagePosition: 2, userRoundPosition: 1 },
      { type: 'assistant_message', id: 'm3', chunks: [], timestamp: 4, messagePosition: 3 },
      { type: 'assistant_message', id: 'm4', chunks: [], timestamp: 5, messagePosition: 4 },
    ] as ConversationEntry[];
    expect((await roundFiles(svc, entries)).map((f) => `${f.filename} +${f.additions} -${f.deletions}`)).toEqual(['x.txt +0 -4']);
  });

  it('gives the same snapshot and round when its file commands overlap and answer out of order', async () => {
    // The same round on a tree that answers at once and on one whose commands answer after random
    // waits, several in flight: the indexes (ids and times aside) and the round's texts agree.
    const slow = new MemoryFiles();
    let inFlight = 0;
    let most = 0;
    for (const name of ['readFile', 'writeFile', 'fileExists'] as const) {
      const plain = slow[name].bind(slow) as (...a: unknown[]) => Promise<unknown>;
      (slow as unknown as Record<string, unknown>)[name] = async (...a: unknown[]) => {
        most = Math.max(most, ++inFlight);
        await new Promise((r) => setTimeout(r, Math.random() * 3));
        try {
          return await plain(...a);
        } finally {
          inFlight--;
        }
      };
    }
    const quick = new MemoryFiles();
    const seed = Object.fromEntries(Array.from({ length: 30 }, (_, i) => [`f${i}.txt`, `line\n${i}\n`.repeat(i + 1)]));
    const edits = Object.fromEntries(Object.keys(seed).map((k, i) => [k, i % 7 === 3 ? null : `${seed[k]}more ${i}\n`]));
    edits['same-a.txt'] = 'one text\n';
    edits['same-b.txt'] = 'one text\n';
    const shape = (x: SnapshotIndex) => x.snapshots.map((sn) => Object.entries(sn.files).map(([p, f]) => [p, f.operationType, f.state, f.contentHash, f.size]));
    const texts: unknown[] = [];
    for (const fs of [quick, slow]) {
      fs.seed(seed);
      await agentRound(fs, 'm1', 1, edits);
      const svc = new SnapshotService(WS, SID, fs);
      const round = await withTexts(svc, (await currentRoundFiles(svc)).map(toDiff));
      texts.push(round.map((f) => [f.filePath, f.added, f.removed, f.oldText, f.newText]));
    }
    expect(shape(await indexOf(slow))).toEqual(shape(await indexOf(quick)));
    expect(texts[1]).toEqual(texts[0]);
    // Deletions reported without a copy of a file no snapshot saw are left out (30 - 4 + 2).
    expect((texts[0] as unknown[]).length).toBe(28);
    expect(most).toBeGreaterThan(1);
    expect(most).toBeLessThanOrEqual(FILE_CONCURRENCY);
  });

  it.each([
    ['', '', 0, 0],
    ['a\n', 'a\nb\n', 1, 0],
    ['a\nb\n', 'a\n', 0, 1],
    ['a\nb\nc\n', 'a\nB\nc\n', 1, 1],
    ['a', 'a\nb', 2, 1],
    ['', 'x\ny\nz', 3, 0],
  ])('counts lines of %j against %j', (a, b, add, del) => {
    expect(calculateDiff(a, b)).toEqual({ additions: add, deletions: del });
  });
});
