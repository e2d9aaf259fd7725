// Where the working-copy scan writes each file's Git state and line counts for the file tree. The
// file tree's store registers itself here; until one does, the marks go nowhere (the commit view
// keeps its own list).
import type { DiffCounts, GitTreeState } from './working-copy';

export interface GitTreeMarks {
  clearGitStatus(): void;
  // Keys are repository-relative paths.
  updateGitStatus(states: Record<string, GitTreeState>): void;
  updateDiffStats(counts: Record<string, DiffCounts>): void;
}

let marks: GitTreeMarks | null = null;

export function registerGitTreeMarks(target: GitTreeMarks | null): void {
  marks = target;
}

export function gitTreeMarks(): GitTreeMarks | null {
  return marks;
}
