// Line counts of large texts, counted in a worker so that a round of hundreds of large files does
// not spend the page's own thread on them (that thread also delivers the desktop's answers to the
// store's file commands, and draws the chat). Small texts are counted in the page: posting them
// costs more than counting them.
//
// The worker is a convenience, never a condition: where none can be started, where it fails, or
// where it does not answer a job within `stallMs`, the page counts by itself (a failed or stalled
// worker is ended and not used again). Answers are matched to their jobs by number, so they may
// come in any order.
import { calculateDiff } from './line-diff';

export interface Counts {
  additions: number;
  deletions: number;
}

// The part of a Worker the counter uses (a test gives a stand-in).
export interface WorkerLike {
  postMessage(message: unknown): void;
  terminate(): void;
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: unknown) => void) | null;
}

interface Job {
  oldText: string;
  newText: string;
  resolve(c: Counts): void;
  timer: ReturnType<typeof setTimeout>;
}

export const WORKER_MIN_CHARS = 16 * 1024;
export const WORKER_STALL_MS = 15_000;

export class LineCounter {
  private worker: WorkerLike | null | undefined;
  private broken = false;
  private next = 0;
  private readonly jobs = new Map<number, Job>();

  constructor(
    private readonly start: () => WorkerLike | null,
    private readonly options: { minChars?: number; stallMs?: number } = {},
  ) {}

  count(oldText: string, newText: string): Promise<Counts> {
    if (oldText === newText) return Promise.resolve({ additions: 0, deletions: 0 });
    if (oldText.length + newText.length < (this.options.minChars ?? WORKER_MIN_CHARS)) return Promise.resolve(calculateDiff(oldText, newText));
    const worker = this.ensure();
    if (!worker) return Promise.resolve(calculateDiff(oldText, newText));
    return new Promise<Counts>((resolve) => {
      const id = ++this.next;
      const timer = setTimeout(() => this.fail(`the line-count worker did not answer within ${this.options.stallMs ?? WORKER_STALL_MS} ms`), this.options.stallMs ?? WORKER_STALL_MS);
      this.jobs.set(id, { oldText, newText, resolve, timer });
      try {
        worker.postMessage({ id, oldText, newText });
      } catch (error) {
        this.fail(error);
      }
    });
  }

  // Whether jobs go to a worker (false once it failed).
  get usesWorker(): boolean {
    return !this.broken && !!this.ensure();
  }

  private ensure(): WorkerLike | null {
    if (this.broken) return null;
    if (this.worker !== undefined) return this.worker;
    try {
      this.worker = this.start();
    } catch {
      this.worker = null;
    }
    if (this.worker) {
      this.worker.onmessage = (e) => this.answer(e.data);
      this.worker.onerror = (e) => this.fail(e);
    }
    return this.worker;
  }

  private answer(data: unknown): void {
    const m = data as { id?: unknown; additions?: unknown; deletions?: unknown };
    const job = typeof m?.id === 'number' ? this.jobs.get(m.id) : undefined;
    if (!job) return;
    this.jobs.delete(m.id as number);
    clearTimeout(job.timer);
    if (typeof m.additions === 'number' && typeof m.deletions === 'number') job.resolve({ additions: m.additions, deletions: m.deletions });
    else job.resolve(calculateDiff(job.oldText, job.newText));
  }

  // The worker is given up: every waiting job is counted in the page.
  private fail(reason: unknown): void {
    if (!this.broken) console.warn('[SnapshotService] Counting lines in the page:', reason);
    this.broken = true;
    try {
      this.worker?.terminate();
    } catch {
      // already gone
    }
    this.worker = null;
    const waiting = [...this.jobs.values()];
    this.jobs.clear();
    for (const job of waiting) {
      clearTimeout(job.timer);
      job.resolve(calculateDiff(job.oldText, job.newText));
    }
  }
}

function startWorker(): WorkerLike | null {
  if (typeof Worker === 'undefined') return null;
  return new Worker(new URL('./line-count-worker.ts', import.meta.url), { type: 'module' }) as unknown as WorkerLike;
}

// The page's counter.
export const lineCounter = new LineCounter(startWorker);
