// The change mark of a file of the last round, for the file tree: created and deleted only when
// the store recorded the file as new or removed; a file that only gained or only lost lines was
// modified (line counts alone cannot tell a new file from a grown one).
import type { EditFile } from '../store/snapshot-types';

export type SnapshotStatus = 'created' | 'modified' | 'deleted' | 'unchanged';

export function snapshotStatusOf(file: Pick<EditFile, 'additions' | 'deletions' | 'operationType'>): SnapshotStatus {
  if (file.additions === 0 && file.deletions === 0) return 'unchanged';
  if (file.operationType === 'CREATED') return 'created';
  if (file.operationType === 'DELETED') return 'deleted';
  return 'modified';
}

// The marks of the last round's files by absolute path.
export function fileMarks(files: EditFile[], workspace: string): Map<string, { status: SnapshotStatus; additions: number; deletions: number }> {
  const base = workspace.replace(/[\\/]+$/, '');
  const marks = new Map<string, { status: SnapshotStatus; additions: number; deletions: number }>();
  for (const f of files) {
    const path = f.filePath.startsWith(base) ? f.filePath : `${base}/${f.filePath}`;
    marks.set(path, { status: snapshotStatusOf(f), additions: f.additions, deletions: f.deletions });
  }
  return marks;
}
