// Watches the folders of an agent's credential files (~/.claude, ~/.gemini, ~/.codex) with the
// framework's file-system watch, so that a sign-in or sign-out made outside the window (the
// agent's own login in a terminal) is seen without reopening anything. A folder that does not
// exist yet is found through a watch of the home folder itself.
import { invoke, listen, type UnlistenFn } from '../../shell/native/bridge';

const FOLDERS: Record<string, string[]> = {
  'claude-code': ['.claude'],
  'gemini-cli': ['.gemini'],
  codex: ['.codex'],
};

interface WatchEvent {
  rid?: number;
  paths?: string[];
}

const DELAY_MS = 200;

// The credential folders are watched with everything below them; the home folder, watched only
// until they exist, without.
async function watch(path: string, recursive: boolean): Promise<number | null> {
  try {
    return await invoke<number>('plugin:fs|watch', { paths: [path], options: { recursive, delayMs: DELAY_MS } });
  } catch {
    return null;
  }
}

// Calls `onChange` after any change in the agent's credential folders; answers the stop function.
export async function watchCredentialFolders(agentId: string, home: string, onChange: () => void): Promise<() => void> {
  const names = FOLDERS[agentId] ?? [];
  if (names.length === 0) return () => {};
  const root = home.replace(/[\\/]+$/, '');
  const rids = new Map<number, string>();
  const watched = new Set<string>();
  let stopped = false;
  let unlisten: UnlistenFn | null = null;

  const watchMissing = async () => {
    for (const name of names) {
      const path = `${root}/${name}`;
      if (watched.has(path)) continue;
      const rid = await watch(path, true);
      if (rid === null) continue;
      if (stopped) {
        void invoke('plugin:fs|unwatch', { rid }).catch(() => {});
        return;
      }
      rids.set(rid, path);
      watched.add(path);
    }
  };

  try {
    unlisten = await listen<WatchEvent>('fs-watch', ({ payload }) => {
      const rid = payload?.rid;
      if (rid === undefined || !rids.has(rid)) return;
      const path = rids.get(rid)!;
      if (path === root) {
        if (!(payload.paths ?? []).some((p) => names.some((n) => p === `${root}/${n}`))) return;
        void watchMissing().then(onChange);
        return;
      }
      onChange();
    });
  } catch (error) {
    console.warn('[SignIn] Cannot watch the credential folders:', error);
    return () => {};
  }
  await watchMissing();
  if (names.some((n) => !watched.has(`${root}/${n}`))) {
    const rid = await watch(root, false);
    if (rid !== null) rids.set(rid, root);
  }
  return () => {
    stopped = true;
    unlisten?.();
    for (const rid of rids.keys()) void invoke('plugin:fs|unwatch', { rid }).catch(() => {});
    rids.clear();
  };
}
