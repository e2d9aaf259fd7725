// The reading of the running round for the panel above the composer: the files the round changed
// so far. It reads the index only when the page wrote it since the last reading, and waits for a
// keep-all not written yet (until then the index still lists the kept round as the current one).
import type { ReviewContext } from './review-context';
import { currentRoundFiles, type RoundFile } from './round-diff';

export class RunningRound {
  private reading?: Promise<RoundFile[]>;
  private again?: Promise<RoundFile[]>;
  private last?: { key: string; files: RoundFile[] };
  // The keep-all of the last send until it is written: the running round's files are read after it.
  private kept?: Promise<void>;

  constructor(private readonly c: ReviewContext) {}

  // The reading of the previous round is not this one's.
  drop(): void {
    this.last = undefined;
  }

  // A keep-all is being written: the reading kept so far goes, and the next one waits for it.
  keeping(kept: Promise<void>): void {
    this.last = undefined;
    const keeping = kept.finally(() => {
      if (this.kept === keeping) this.kept = undefined;
      this.c.changed();
    });
    this.kept = keeping;
  }

  // The files the running round changed so far. Asked again while a reading runs, it answers with
  // one more reading after that one (changes come a file at a time, and each reading reads every
  // file of the round).
  files(): Promise<RoundFile[]> {
    if (this.reading) {
      this.again ??= this.reading.then(() => {
        this.again = undefined;
        return this.files();
      });
      return this.again;
    }
    const reading = this.read();
    this.reading = reading;
    void reading.finally(() => {
      if (this.reading === reading) this.reading = undefined;
    });
    return reading;
  }

  // The round's files come from the index alone (tracked reports wait outside it until their
  // snapshot is made), so while the page has not written the index since the last reading, that
  // reading stands: the reports of a round of hundreds of files do not each read the index again.
  private async read(): Promise<RoundFile[]> {
    if (this.kept) await this.kept;
    const store = this.c.store();
    if (!store) return [];
    try {
      const key = `${store.workspacePath}\n${store.sessionId}\n${await store.writeCount()}`;
      if (this.last?.key === key) return this.last.files;
      await store.init();
      const files = (await currentRoundFiles(store)).filter((f) => f.additions > 0 || f.deletions > 0);
      this.last = { key, files };
      return files;
    } catch (error) {
      console.error('[EditsService] getCurrentRoundEdits failed:', error);
      return [];
    }
  }
}
