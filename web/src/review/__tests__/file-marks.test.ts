// The file tree's change marks of the last round.
import { fileMarks, snapshotStatusOf } from '../edits/file-marks';
import type { EditFile } from '../store/snapshot-types';

describe('file marks', () => {
  it.each([
    [3, 0, 'CREATED', 'created'],
    [3, 0, 'MODIFIED', 'modified'],
    [0, 2, 'MODIFIED', 'modified'],
    [0, 2, 'DELETED', 'deleted'],
    [1, 1, 'MODIFIED', 'modified'],
    [0, 0, 'MODIFIED', 'unchanged'],
  ] as const)('+%i -%i %s is %s', (additions, deletions, operationType, want) => {
    expect(snapshotStatusOf({ additions, deletions, operationType })).toBe(want);
  });

  it('marks files by their absolute path', () => {
    const f = (filePath: string): EditFile => ({ id: filePath, filePath, filename: '', directory: '', additions: 1, deletions: 0, status: 'pending', snapshotId: 's', operationType: 'CREATED' });
    expect([...fileMarks([f('/w/a.txt'), f('b/c.txt')], '/w/').keys()]).toEqual(['/w/a.txt', '/w/b/c.txt']);
  });
});
