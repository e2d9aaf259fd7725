// The review's operations over a chat whose rounds lie in the indexes of several agent sessions
// (ChainLink): each session's index holds its own rounds at its own positions, and an operation of
// the chat reaches every index of the chain that holds something for it, newest session first.
// One session alone is a chain of one; then each operation is that index's own.
import { isRound, sessionOfMessage, type ChainLink, type SnapshotIndex } from './snapshot-types';
import { getSnapshotIndexPath, parentDir } from './snapshot-utils';
import { acceptAll, rejectAll, rejectFile, restoreToUserMessage, type RestoreFailure } from './settling-and-restore';
import { SnapshotService, type StoreOptions } from './snapshot-service';
import type { FileBridge } from './file-bridge';

// What the review needs of a session to find its chat's indexes.
export interface ChainedSession {
  id: string;
  snapshotChain?: readonly ChainLink[];
}

// The chat's chain of a session, newest first: its own when it holds one, else the session alone.
export const chainOf = (s: ChainedSession): ChainLink[] => (s.snapshotChain?.length ? [...s.snapshotChain] : [{ sessionId: s.id, from: 0 }]);

// The store of the session's chat.
export function chatStore(workspace: string, session: ChainedSession, bridge?: FileBridge, options: StoreOptions = {}): SnapshotService {
  return new SnapshotService(workspace, session.id, bridge, { ...options, chain: chainOf(session) });
}

// The chain of a session that takes the chat over from `before` (a session started under the chat
// on screen): its first message stands at `from`; with no message on screen yet it goes alone.
export function continuedChain(sessionId: string, from: number, before: readonly ChainLink[] | undefined): ChainLink[] {
  const own = { sessionId, from };
  return from > 0 && before?.length ? [own, ...before.filter((l) => l.sessionId !== sessionId)] : [own];
}

// Pending paths of every session of the chat, in the order its sessions list them (newest first),
// and the oldest pending snapshot of the newest session that has one.
export async function chatPendingPaths(svc: SnapshotService): Promise<{ paths: string[]; oldestPendingSnapshotId: string | null; stores: SnapshotService[] }> {
  const paths: string[] = [];
  const stores: SnapshotService[] = [];
  let oldest: string | null = null;
  for (const link of svc.links()) {
    await link.init();
    const pending = await link.getPendingPaths();
    if (pending.paths.length === 0) continue;
    stores.push(link);
    oldest ??= pending.oldestPendingSnapshotId;
    for (const p of pending.paths) if (!paths.includes(p)) paths.push(p);
  }
  return { paths, oldestPendingSnapshotId: oldest, stores };
}

// Keep all over the chat: every session's index that has pending edits. `queued` is told once
// each of them has its place in its index's lock.
export async function keepAllOfChat(stores: SnapshotService[], queued?: () => void): Promise<void> {
  let waiting = stores.length;
  const one = () => {
    if (--waiting === 0) queued?.();
  };
  if (waiting === 0) queued?.();
  await Promise.all(stores.map((s) => acceptAll(s, one)));
}

// Reject one file in the chat: each session, newest first, puts back its own pending change of it,
// so that the file ends as it was before the oldest of them. Answers whether any change of the file
// was waiting to be put back.
export async function rejectFileInChat(svc: SnapshotService, path: string): Promise<boolean> {
  let put = false;
  for (const link of svc.links()) {
    if (link !== svc) await link.init();
    if ((await link.findFileInPendingSnapshots(path)) && (await rejectFile(link, path))) put = true;
  }
  return put;
}

// Reject all over the chat, newest session first. Answers the files that could not be put back,
// with the reason (their changes stay waiting).
export async function rejectAllOfChat(svc: SnapshotService): Promise<RestoreFailure[]> {
  const failures: RestoreFailure[] = [];
  for (const link of (await chatPendingPaths(svc)).stores) failures.push(...(await rejectAll(link)));
  return failures;
}

// Restore the chat to its state before the message at chat position `position` (undefined: before
// every message). The sessions are walked newest first: a session whose first message lies after
// the position is put back whole; the newest one whose first message lies at or before it is put
// back to its own position there, and the sessions older than that one changed nothing after the
// position (but one whose first message still lies after it: a session an earlier restore could not
// put back whole, which the chat left behind). Every file of every session is tried; those that
// could not be put back are answered, and how many files the restore changed.
//
// Answers the chain as it stands after the cut: a session whose index holds nothing any more drops
// out (one that kept the entries of files it could not put back stays, so that a second try reaches
// them); the newest session, the one the chat goes on with, always stays.
export async function restoreChat(
  svc: SnapshotService,
  messageId: string,
  position: number | undefined,
): Promise<{ failures: RestoreFailure[]; changed: number; chain: ChainLink[] }> {
  const failures: RestoreFailure[] = [];
  let changed = 0;
  const chain: ChainLink[] = [];
  const at = position ?? -1;
  let reached = false;
  for (const link of svc.links()) {
    const own = { sessionId: link.sessionId, from: link.from };
    const whole = link.from > at;
    if (reached && !whole) {
      chain.push(own);
      continue;
    }
    if (link !== svc) await link.init();
    const done = await restoreToUserMessage(link, messageId, whole ? undefined : at - link.from);
    failures.push(...done.failures);
    changed += done.changed;
    if (!whole) reached = true;
    if (link === svc || (await link.loadIndex(true)).snapshots.length > 0) chain.push(own);
  }
  return { failures, changed, chain };
}

// The rounds of this session that the index of another session of the project holds: an index the
// build before wrote for a chat that this session took over, into which it recorded this session's
// rounds at the chat's positions. A restore of this session cannot reach them (it neither knows
// that index nor where its own first message stood in that chat). Answers each such index's
// session with how many of them it holds; an index that cannot be read is passed over.
export async function roundsRecordedElsewhere(svc: SnapshotService): Promise<{ sessionId: string; rounds: number }[]> {
  const bridge = svc.bridge;
  if (!bridge.listDirectory) return [];
  const places = await svc.files.where();
  let names: string[];
  try {
    names = await bridge.listDirectory(parentDir(places.dir));
  } catch {
    return [];
  }
  const marker = `"assistant-${svc.sessionId}-mp`;
  const found: { sessionId: string; rounds: number }[] = [];
  for (const name of names) {
    if (name === svc.sessionId) continue;
    try {
      const text = await bridge.readFile(getSnapshotIndexPath(places.home, places.projectId, name));
      if (!text.includes(marker)) continue;
      const index = JSON.parse(text) as SnapshotIndex;
      const rounds = (index.snapshots ?? []).filter((s) => isRound(s) && sessionOfMessage(s.messageId) === svc.sessionId).length;
      if (rounds > 0) found.push({ sessionId: name, rounds });
    } catch {
      // not an index, or not one that can be read
    }
  }
  return found;
}
