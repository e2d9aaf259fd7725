// The line counts the snapshot keeps in its entries: what they are, that the summary and the
// review take them instead of reading and counting every file again, and that an index written
// without them still gives the same summary.
import { diffLines } from 'diff';
import type { ConversationEntry } from '../../chat/model/types';
import { roundFiles, withTexts, type RoundFile } from '../edits/round-diff';
import { CopyCache } from '../store/copy-cache';
import { LineCounter, type WorkerLike } from '../store/line-counter';
import { SnapshotService } from '../store/snapshot-service';
import { acceptAll } from '../store/settling-and-restore';
import type { SnapshotIndex } from '../store/snapshot-types';
import { calculateDiff, encodeProjectPath, getSnapshotIndexPath, splitLines } from '../store/snapshot-utils';
import { HOME, MemoryFiles, SID, WS, abs, agentRound } from './memory-files';

const indexPath = async () => getSnapshotIndexPath(HOME, await encodeProjectPath(WS), SID);
const indexOf = async (fs: MemoryFiles): Promise<SnapshotIndex> => JSON.parse(await fs.readFile(await indexPath()));

// The file commands a tree was asked, by kind.
function counted(fs: MemoryFiles) {
  const calls: string[] = [];
  for (const name of ['readFile', 'writeFile', 'fileExists', 'listDirectory'] as const) {
    const plain = (fs[name] as (...a: unknown[]) => Promise<unknown>).bind(fs);
    (fs as unknown as Record<string, unknown>)[name] = (p: string, ...rest: unknown[]) => {
      calls.push(`${name} ${p}`);
      return plain(p, ...rest);
    };
  }
  return calls;
}

// The conversation up to round k: user messages at even positions, the agent's at odd ones.
function conversation(rounds: number): ConversationEntry[] {
  const out: ConversationEntry[] = [];
  for (let k = 0; k < rounds; k++) {
    out.push({ type: 'user_message', id: `u${k}`, content: `prompt ${k}`, timestamp: k * 10, messagePosition: 2 * k, userRoundPosition: k });
    out.push({ type: 'assistant_message', id: `a${k}`, chunks: [], timestamp: k * 10 + 1, messagePosition: 2 * k + 1 });
  }
  return out;
}

const shown = (files: RoundFile[]) => files.map((f) => `${f.filePath.slice(WS.length + 1)} +${f.additions} -${f.deletions}`);

// Takes the counts out of the index, as an index written before they were kept.
async function stripCounts(fs: MemoryFiles) {
  const index = await indexOf(fs);
  for (const s of index.snapshots)
    for (const e of Object.values(s.files)) {
      delete e.additions;
      delete e.deletions;
    }
  await fs.writeFile(await indexPath(), JSON.stringify(index, null, 2));
}

const ROUNDS: Record<string, string | null>[] = [
  { 'a.txt': 'a1\nA2\na3\n', 'b.txt': 'b1\nb2\nb3\n', 'new.txt': 'n1\nn2\n', 'crlf.txt': 'x\r\nY\r\nz' },
  { 'a.txt': 'a1\nA2\n', 'gone.txt': null, 'c.txt': 'c1\n' },
  { 'a.txt': 'a0\na1\nA2\n', 'b.txt': 'b1\nB2\nb3\nb4\n', 'new.txt': null },
  { 'crlf.txt': 'x\r\ny\r\nz\r\n', 'c.txt': 'c1\nc2\n', 'late.txt': 'l\n' },
];
const SEED = { 'a.txt': 'a1\na2\na3\n', 'b.txt': 'b1\nb2\n', 'gone.txt': 'g1\ng2\n', 'crlf.txt': 'x\r\ny\r\nz' };

describe('line counts in the index', () => {
  it('are the line diff of the entry previous copy against its copy (a removed file its whole text), over rounds and a re-filed message', async () => {
    const fs = new MemoryFiles();
    fs.seed(SEED);
    const check = async () => {
      const index = await indexOf(fs);
      let entries = 0;
      for (const s of index.snapshots)
        for (const e of Object.values(s.files)) {
          const before = e.previousBackupPath ? await fs.readFile(e.previousBackupPath) : '';
          const after = e.backupPath ? await fs.readFile(e.backupPath) : '';
          // A removed file counts its whole text, as the queries do (a final line break one more).
          const want = e.backupPath ? calculateDiff(before, after) : { additions: 0, deletions: before.split('\n').length };
          expect({ additions: e.additions, deletions: e.deletions }).toEqual(want);
          entries++;
        }
      return entries;
    };
    await agentRound(fs, 'a0', 1, ROUNDS[0]);
    expect(await check()).toBe(4);
    // The same message filed again (more edits before its text): its entries are counted anew,
    // from the copy before the first edit.
    await agentRound(fs, 'a0', 1, { 'a.txt': 'a1\nA2\na3\na4\n', 'b.txt': 'b1\n' });
    expect(await check()).toBe(4);
    const a = (await indexOf(fs)).snapshots[0].files[abs('a.txt')];
    expect([a.additions, a.deletions]).toEqual([2, 1]);
    await acceptAll(new SnapshotService(WS, SID, fs));
    await agentRound(fs, 'a1', 3, { 'a.txt': 'a1\nA2\n', 'b.txt': null, 'c.txt': 'c1\n' });
    expect(await check()).toBe(7);
    const gone = (await indexOf(fs)).snapshots[1].files[abs('b.txt')];
    expect([gone?.operationType, gone?.additions, gone?.deletions]).toEqual(['DELETED', 0, 2]);
  });

  it('give the summary of each round without them: an older index is counted from the texts', async () => {
    // The same four rounds (with keep-all before each prompt and a hand edit between two of
    // them) on a tree whose index keeps the counts and on one whose counts are taken out after
    // each round: the summaries and the texts the review shows agree.
    const results: string[][][] = [];
    for (const strip of [false, true]) {
      const fs = new MemoryFiles();
      fs.seed(SEED);
      const seen: string[][] = [];
      for (let k = 0; k < ROUNDS.length; k++) {
        if (k > 0) await acceptAll(new SnapshotService(WS, SID, fs));
        // By hand, between rounds: b.txt (next changed by the agent in round 2, not in round 1).
        if (k === 2) await fs.writeFile(abs('b.txt'), 'b1\nb2\nhand\n');
        await agentRound(fs, `a${k}`, 2 * k + 1, ROUNDS[k]);
        if (strip) await stripCounts(fs);
        const svc = new SnapshotService(WS, SID, fs);
        const files = await roundFiles(svc, conversation(k + 1));
        const texts = await withTexts(svc, files.map((f) => ({ filePath: f.filePath, oldText: f.oldText, newText: f.newText, oldCopy: f.oldCopy, newCopy: f.newCopy })));
        seen.push([...shown(files), ...texts.map((t) => JSON.stringify([t.oldText, t.newText]))]);
      }
      results.push(seen);
    }
    expect(results[1]).toEqual(results[0]);
    expect(results[0][0].slice(0, 4)).toEqual(['a.txt +1 -1', 'b.txt +1 -0', 'new.txt +2 -0', 'crlf.txt +1 -1']);
    expect(results[0][2].slice(0, 3)).toEqual(['a.txt +1 -0', 'b.txt +2 -1', 'new.txt +0 -3']);
  });

  it('spare the summary and the review every read: each file and copy is read once, while the snapshot is made', async () => {
    const fs = new MemoryFiles();
    const seed = Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`f${i}.txt`, `line\n${i}\n`.repeat(i + 1)]));
    fs.seed(seed);
    await agentRound(fs, 'a0', 1, Object.fromEntries(Object.keys(seed).map((k) => [k, `${seed[k]}more\n`])));
    await acceptAll(new SnapshotService(WS, SID, fs));
    const calls = counted(fs);
    await agentRound(fs, 'a1', 3, Object.fromEntries(Object.keys(seed).map((k) => [k, `${seed[k]}more\nagain\n`])));
    const reads = calls.filter((c) => c.startsWith('readFile') && !c.endsWith('index.json'));
    // The round's 20 files once each; their previous copies are the first round's copies, which
    // the page read (or wrote) before.
    expect(reads.filter((c) => c.startsWith(`readFile ${WS}/`))).toHaveLength(20);
    expect(new Set(reads).size).toBe(reads.length);
    expect(reads).toHaveLength(20);
    // One listing of the content folder, no question per copy.
    expect(calls.filter((c) => c.startsWith('fileExists') && !c.endsWith('index.json'))).toEqual([]);
    expect(calls.filter((c) => c.startsWith('listDirectory'))).toHaveLength(1);
    calls.length = 0;
    const svc = new SnapshotService(WS, SID, fs);
    const files = await roundFiles(svc, conversation(2));
    expect(files.map((f) => [f.additions, f.deletions])).toEqual(Object.keys(seed).map(() => [1, 0]));
    const texts = await withTexts(svc, files);
    expect(texts[3].newText).toBe(`${seed['f3.txt']}more\nagain\n`);
    expect(calls.filter((c) => !c.endsWith('index.json'))).toEqual([]);
  });

  it('and, after a page reload (no texts kept), the review reads each copy once', async () => {
    const fs = new MemoryFiles();
    fs.seed({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    await agentRound(fs, 'a0', 1, { 'a.txt': 'a\nA\n', 'b.txt': 'B\n' });
    // A fresh tree object of the same files: the page's kept texts are gone.
    const again = new MemoryFiles();
    again.files = new Map(fs.files);
    again.dirs = new Set(fs.dirs);
    const calls = counted(again);
    const svc = new SnapshotService(WS, SID, again);
    const files = await roundFiles(svc, conversation(1));
    expect(shown(files)).toEqual(['a.txt +1 -0', 'b.txt +1 -1']);
    const texts = await withTexts(svc, files);
    expect(texts.map((t) => [t.oldText, t.newText])).toEqual([
      ['a\n', 'a\nA\n'],
      ['b\n', 'B\n'],
    ]);
    expect(calls.filter((c) => c.startsWith('readFile') && !c.endsWith('index.json'))).toHaveLength(4);
  });
});

describe('calculateDiff', () => {
  // The counts of jsdiff's line diff, taken as the store's rule says: each run's text split at
  // "\n", a final empty piece dropped.
  const reference = (a: string, b: string) => {
    let additions = 0;
    let deletions = 0;
    for (const c of diffLines(a, b)) {
      const pieces = c.value.split('\n');
      if (pieces[pieces.length - 1] === '') pieces.pop();
      if (c.added) additions += pieces.length;
      else if (c.removed) deletions += pieces.length;
    }
    return { additions, deletions };
  };

  it.each([
    ['', ''],
    ['a\r\nb\r\n', 'a\nb\n'],
    ['a\r\nb', 'a\r\nb\r\n'],
    ['\r\n\r\n', '\n'],
    ['x\ry\r\nz', 'x\ry\nz'],
    ['\n', ''],
    ['\n\n\n', '\n'],
    ['no break', 'no break\n'],
    ['a\r', 'a\r\n'],
  ])('counts %j against %j as the line diff does', (a, b) => {
    expect(calculateDiff(a, b)).toEqual(reference(a, b));
  });

  it('counts as the line diff does on random texts', () => {
    // A small alphabet of lines and breaks, so that texts share lines and runs of every kind occur.
    let seed = 7;
    const rand = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31), seed % n);
    const text = () => {
      let out = '';
      const lines = rand(30);
      for (let i = 0; i < lines; i++) out += ['a', 'b', 'c', '', ' a', 'a '][rand(6)] + ['\n', '\r\n', '\n', '\r'][rand(4)];
      return rand(3) === 0 ? out.slice(0, -1) : out;
    };
    for (let i = 0; i < 500; i++) {
      const a = text();
      const b = rand(4) === 0 ? a : text();
      expect(calculateDiff(a, b)).toEqual(reference(a, b));
    }
  });

  it('splits lines with their breaks, as the line diff does', () => {
    expect(splitLines('a\r\nb\n\nc')).toEqual(['a\r\n', 'b\n', '\n', 'c']);
    expect(splitLines('')).toEqual([]);
    expect(splitLines('\n')).toEqual(['\n']);
  });
});

describe('the kept texts of copies', () => {
  it('hold at most their limit, dropping the least recently used first', () => {
    const cache = new CopyCache(10, 1000, () => 0);
    cache.put('/a', 'aaaa');
    cache.put('/b', 'bbbb');
    expect(cache.get('/a')).toBe('aaaa');
    cache.put('/c', 'cccc');
    expect([cache.get('/a'), cache.get('/b'), cache.get('/c')]).toEqual(['aaaa', undefined, 'cccc']);
    expect(cache.characters).toBe(8);
    cache.put('/big', 'x'.repeat(11));
    expect(cache.get('/big')).toBeUndefined();
    expect(cache.characters).toBe(8);
    cache.clear();
  });

  it('drop what was not used for the idle time', () => {
    let t = 0;
    const cache = new CopyCache(100, 1000, () => t);
    cache.put('/a', 'a');
    t = 600;
    cache.put('/b', 'b');
    t = 900;
    cache.get('/a');
    t = 1700;
    cache.expire();
    expect([cache.get('/a'), cache.get('/b')]).toEqual(['a', undefined]);
    expect(cache.size).toBe(1);
    cache.clear();
  });
});

describe('the line-count worker', () => {
  // A stand-in worker: it keeps the jobs it is given, and the test answers them as it likes.
  class FakeWorker implements WorkerLike {
    onmessage: ((e: { data: unknown }) => void) | null = null;
    onerror: ((e: unknown) => void) | null = null;
    jobs: { id: number; oldText: string; newText: string }[] = [];
    ended = false;
    postMessage(m: unknown) {
      this.jobs.push(m as { id: number; oldText: string; newText: string });
    }
    terminate() {
      this.ended = true;
    }
    answer(i: number, counts = calculateDiff(this.jobs[i].oldText, this.jobs[i].newText)) {
      this.onmessage?.({ data: { id: this.jobs[i].id, ...counts } });
    }
  }
  const pairs = Array.from({ length: 6 }, (_, i) => [`a\nb\n`.repeat(i + 1), `a\nB\n`.repeat(i + 1) + 'c\n'.repeat(i)] as const);
  const expected = pairs.map(([a, b]) => calculateDiff(a, b));

  it('takes answers in any order, each for its own texts', async () => {
    const w = new FakeWorker();
    const counter = new LineCounter(() => w, { minChars: 0 });
    const answers = Promise.all(pairs.map(([a, b]) => counter.count(a, b)));
    expect(w.jobs).toHaveLength(6);
    for (const i of [4, 1, 5, 0, 3, 2]) w.answer(i);
    expect(await answers).toEqual(expected);
    expect(counter.usesWorker).toBe(true);
  });

  it('counts in the page once the worker fails, the waiting jobs included', async () => {
    const w = new FakeWorker();
    const counter = new LineCounter(() => w, { minChars: 0 });
    const answers = Promise.all(pairs.map(([a, b]) => counter.count(a, b)));
    w.answer(2);
    w.onerror?.(new Error('worker script failed'));
    // A late answer after the failure changes nothing.
    w.answer(3, { additions: 99, deletions: 99 });
    expect(await answers).toEqual(expected);
    expect(w.ended).toBe(true);
    expect(await counter.count(...pairs[1])).toEqual(expected[1]);
    expect(w.jobs).toHaveLength(6);
  });

  it('counts in the page when the worker stalls, and when none can be started', async () => {
    vi.useFakeTimers();
    try {
      const w = new FakeWorker();
      const counter = new LineCounter(() => w, { minChars: 0, stallMs: 1000 });
      const answer = counter.count(...pairs[4]);
      await vi.advanceTimersByTimeAsync(1001);
      expect(await answer).toEqual(expected[4]);
      expect(w.ended).toBe(true);
    } finally {
      vi.useRealTimers();
    }
    const none = new LineCounter(() => {
      throw new Error('no workers here');
    }, { minChars: 0 });
    expect(await none.count(...pairs[5])).toEqual(expected[5]);
    expect(none.usesWorker).toBe(false);
  });

  it('fills the index with its counts, answered out of order while the snapshot is made', async () => {
    const w = new FakeWorker();
    // Answers after random waits, several jobs in flight.
    w.postMessage = (m: unknown) => {
      const job = m as { id: number; oldText: string; newText: string };
      setTimeout(() => w.onmessage?.({ data: { id: job.id, ...calculateDiff(job.oldText, job.newText) } }), Math.random() * 5);
    };
    const counter = new LineCounter(() => w, { minChars: 0 });
    const fs = new MemoryFiles();
    const seed = Object.fromEntries(Array.from({ length: 24 }, (_, i) => [`f${i}.txt`, `x\n${i}\n`.repeat(i + 1)]));
    fs.seed(seed);
    const backups: Record<string, string> = {};
    for (const [rel, text] of Object.entries(seed)) {
      backups[abs(rel)] = await fs.desktopBackup(rel);
      await fs.writeFile(abs(rel), `${text.replace(/x/g, 'y')}z\n`);
    }
    const svc = new SnapshotService(WS, SID, fs, { counter });
    await svc.init();
    await svc.createSnapshot({ messageId: 'a0', messagePosition: 1, trackedFiles: Object.keys(backups), originalFileBackups: backups });
    const files = (await indexOf(fs)).snapshots[0].files;
    expect(Object.entries(seed).map(([rel]) => [files[abs(rel)].additions, files[abs(rel)].deletions])).toEqual(
      Object.entries(seed).map(([, text]) => {
        const c = calculateDiff(text, `${text.replace(/x/g, 'y')}z\n`);
        return [c.additions, c.deletions];
      }),
    );
  });
});
