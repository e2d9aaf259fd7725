// One async lock per snapshot index, shared by every writer of the page. Each changing operation
// reads the index, changes it and writes it whole; the page's writers (the tracking queue, the
// processing started by a new assistant message, Stop, Undo, keep all, restore) each create their
// own store instance, so they meet only here. Without it two read-modify-write runs interleaving
// at their awaits would lose the first one's change.
//
// An operation's place in the line is taken when it calls, before its first await.
// Not re-entrant: an operation holding the lock calls only the unlocked steps of the store.
const tails = new Map<string, Promise<unknown>>();

export async function withIndexLock<T>(indexPath: string, run: () => Promise<T>): Promise<T> {
  const before = tails.get(indexPath) ?? Promise.resolve();
  let release!: () => void;
  const mine = new Promise<void>((r) => (release = r));
  const tail = before.then(() => mine);
  tails.set(indexPath, tail);
  await before;
  try {
    return await run();
  } finally {
    release();
    if (tails.get(indexPath) === tail) tails.delete(indexPath);
  }
}
