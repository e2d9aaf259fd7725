// What the review itself last wrote into each workspace file: the hash of the text it put back, or
// a removal. The review's writes (a restore, Undo, reject, Stop) reach the desktop's watchers like
// any other change, and the operating-system watcher of a session loaded from the history reports
// them as edits, later than any time window could promise. A report of a file that still holds
// exactly what the review wrote (or that the review removed and is still gone) is the echo of the
// review's write, never an edit of the agent's: the tracking drops it. A report that finds the file
// changed since is the agent's, and the note goes: from then on the file is the agent's again.
//
// Page-wide and in memory: every chat panel's tracking asks here, whichever panel's review wrote.
import { calculateContentHash, normalizePath } from './snapshot-utils';

const written = new Map<string, string | null>();

const keyOf = (path: string) => normalizePath(path) ?? path;

// The review wrote `text` over the file at `path` (absolute), or removed it (null).
export async function noteReviewWrite(path: string, text: string | null): Promise<void> {
  written.set(keyOf(path), text === null ? null : await calculateContentHash(text));
}

// Whether a report of the file at `path` (absolute) is the echo of the review's own last write.
// `current` reads the file's text, null when it is missing; it is asked only about files the review
// wrote. A file that cannot be read is taken as changed.
export async function isReviewEcho(path: string, current: () => Promise<string | null>): Promise<boolean> {
  const key = keyOf(path);
  if (!written.has(key)) return false;
  const want = written.get(key)!;
  let text: string | null;
  try {
    text = await current();
  } catch {
    written.delete(key);
    return false;
  }
  const same = want === null ? text === null : text !== null && (await calculateContentHash(text)) === want;
  if (!same) written.delete(key);
  return same;
}

// A report of the file was filed as the agent's, or was taken for another change: whatever the
// review wrote before is no longer what the file holds by the review's doing.
export function forgetReviewWrite(path: string): void {
  written.delete(keyOf(path));
}
