// The text of a snapshot index as the store writes it: `JSON.stringify(index, null, 2)`, byte for
// byte, made from a text per snapshot that is kept for as long as the snapshot is the page's
// unchanged copy (frozen: the store's changes copy a snapshot before they write to it). A long
// session's index is written whole at every change, and writing each snapshot anew made every
// change cost more than the one before; now a change writes anew only the snapshots it changed.
import type { Snapshot, SnapshotIndex } from './snapshot-types';

// A snapshot's text as an element of the index's lists (four spaces in), by the frozen snapshot.
const texts = new WeakMap<Snapshot, string>();

function snapshotText(s: Snapshot): string {
  const held = texts.get(s);
  if (held !== undefined) return held;
  const text = JSON.stringify(s, null, 2).replace(/\n/g, '\n    ');
  if (Object.isFrozen(s)) texts.set(s, text);
  return text;
}

// What JSON.stringify writes for a member of the index at the top level (two spaces in), or
// undefined for a member it leaves out.
function memberText(key: string, value: unknown): string | undefined {
  if ((key === 'snapshots' || key === 'deletedSnapshots') && Array.isArray(value)) {
    if (value.length === 0) return '[]';
    return `[\n    ${(value as Snapshot[]).map(snapshotText).join(',\n    ')}\n  ]`;
  }
  const text = JSON.stringify(value, null, 2);
  return text === undefined ? undefined : text.replace(/\n/g, '\n  ');
}

export function indexText(index: SnapshotIndex): string {
  const members: string[] = [];
  for (const [key, value] of Object.entries(index)) {
    const text = memberText(key, value);
    if (text !== undefined) members.push(`  ${JSON.stringify(key)}: ${text}`);
  }
  return members.length === 0 ? '{}' : `{\n${members.join(',\n')}\n}`;
}
