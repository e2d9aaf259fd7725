// The index's text made from kept snapshot texts is the text of JSON.stringify with two-space
// indentation, byte for byte, whatever the index holds and however its snapshots were shared.
import { indexText } from '../store/index-text';
import { ownSnapshot, type Snapshot, type SnapshotIndex } from '../store/snapshot-types';

const snapshot = (n: number, extra: Partial<Snapshot> = {}): Snapshot => ({
  id: `snapshot_${n}_abcdefghi`,
  sessionId: 's',
  messageId: `assistant-s-mp${n}`,
  timestamp: 1000 + n,
  messagePosition: n,
  accepted: n % 2 === 0,
  source: 'assistant',
  files: {
    [`/w/dir "quoted"\\back\\slash/ünïcode-${n}.txt`]: {
      backupPath: `/h/.quarn/c/${n}.backup`,
      previousBackupPath: '',
      contentHash: 'f'.repeat(64),
      size: n,
      modifiedTime: 5,
      state: 'PENDING',
      operationType: 'CREATED',
      additions: 3,
      deletions: 0,
    },
  },
  ...extra,
});

const deepFreeze = <T>(v: T): T => {
  if (v && typeof v === 'object' && !Object.isFrozen(v)) {
    Object.freeze(v);
    for (const m of Object.values(v)) deepFreeze(m);
  }
  return v;
};

describe('the index text', () => {
  const shared = deepFreeze(snapshot(2, { actionLog: [{ actionId: 'act-1-abcdef', timestamp: 1, type: 'accept-all', files: ['/w/a', '/w/b'] }] }));
  it.each<[string, SnapshotIndex]>([
    ['a new index', { sessionId: 's', snapshots: [] }],
    ['snapshots, optional keys and the deleted list', {
      sessionId: 's',
      snapshots: [snapshot(1), shared, snapshot(3, { rejected: true, acceptedTimestamp: 9 })],
      lastAcceptedSnapshotId: shared.id,
      filesTabBaselineSnapshotId: undefined,
      currentRoundMessageId: 'assistant-s-mp3',
      deletedSnapshots: [snapshot(4, { files: {} })],
    }],
    ['an empty deleted list and a snapshot without files', { sessionId: 's', snapshots: [snapshot(5, { files: {} })], deletedSnapshots: [] }],
  ])('%s', (_, index) => {
    expect(indexText(index)).toBe(JSON.stringify(index, null, 2));
    // Again, with the texts of the frozen snapshots kept from the first time.
    expect(indexText(index)).toBe(JSON.stringify(index, null, 2));
  });

  it('writes anew a snapshot a change made its own, and keeps the others', () => {
    const index: SnapshotIndex = { sessionId: 's', snapshots: [shared, deepFreeze(snapshot(6))] };
    expect(indexText(index)).toBe(JSON.stringify(index, null, 2));
    const copy = ownSnapshot(index, index.snapshots[1]);
    copy.files = {};
    copy.accepted = true;
    expect(indexText(index)).toBe(JSON.stringify(index, null, 2));
    expect(indexText(index)).not.toContain('ünïcode-6');
  });
});
