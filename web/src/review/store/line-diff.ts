// The store's line counts, with no other dependency (the line-count worker loads only this).
import { diffArrays } from 'diff';

// The lines of a text as the line diff takes them: each line with its line break ("\n" or
// "\r\n"), a final empty piece dropped (jsdiff's own line split).
export function splitLines(text: string): string[] {
  const out: string[] = [];
  const parts = text.split(/(\n|\r\n)/);
  if (!parts[parts.length - 1]) parts.pop();
  for (let i = 0; i < parts.length; i++) {
    if (i % 2) out[out.length - 1] += parts[i];
    else out.push(parts[i]);
  }
  return out;
}

// Added and removed lines of one text against another: Myers' diff over the lines above, the
// same edit script as jsdiff's `diffLines`. Each line of a run holds exactly one "\n" or is the
// text's last, so a run's lines are its pieces at "\n" (a final empty piece dropped) and the
// counts need no joined texts; comparing the line arrays spares the line diff's per-token
// options, about three times faster on large files.
export function calculateDiff(oldText: string, newText: string): { additions: number; deletions: number } {
  let additions = 0;
  let deletions = 0;
  if (oldText === newText) return { additions, deletions };
  for (const change of diffArrays(splitLines(oldText), splitLines(newText))) {
    if (change.added) additions += change.count ?? change.value.length;
    else if (change.removed) deletions += change.count ?? change.value.length;
  }
  return { additions, deletions };
}
