// The snapshot store's places on disk and its small helpers (the store's access to the disk is
// the `FileBridge` of file-bridge.ts).
//
// Places on disk, for one workspace and session:
//   <home>/.quarn/projects/<project id>/snapshots/<session id>/index.json
//   <home>/.quarn/projects/<project id>/snapshots/<session id>/content/<SHA-256>.backup
// The desktop's own backup store lies beside it in <home>/.quarn/projects/<project id>/fileHistory.
// Copies are read only from those two folders, and workspace files are written or deleted only
// inside the workspace, so that an index or an event that names another path cannot make the
// store read or change files elsewhere.

const hex = (bytes: ArrayBuffer) => [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, '0')).join('');

export async function calculateContentHash(text: string): Promise<string> {
  return hex(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
}

export async function encodeProjectPath(workspacePath: string): Promise<string> {
  return (await calculateContentHash(workspacePath)).slice(0, 32);
}

const base36 = (n: number) => {
  let out = '';
  while (out.length < n) out += Math.random().toString(36).slice(2);
  return out.slice(0, n);
};

export const generateSnapshotId = (now = Date.now()): string => `snapshot_${now}_${base36(9)}`;
export const generateActionId = (now = Date.now()): string => `act-${now}-${base36(6)}`;

// One folder name: the session id names the snapshot folder and must not lead out of it.
function isPlainName(name: string): boolean {
  return name !== '' && name !== '.' && name !== '..' && !/[/\\\0]/.test(name);
}

export function getSnapshotDir(home: string, projectId: string, sessionId: string): string {
  if (!isPlainName(sessionId)) throw new Error(`[SnapshotService] Invalid session id: ${JSON.stringify(sessionId)}`);
  return `${home}/.quarn/projects/${projectId}/snapshots/${sessionId}`;
}
export const getSnapshotContentDir = (home: string, projectId: string, sessionId: string) =>
  `${getSnapshotDir(home, projectId, sessionId)}/content`;
export const getSnapshotIndexPath = (home: string, projectId: string, sessionId: string) =>
  `${getSnapshotDir(home, projectId, sessionId)}/index.json`;
export const getContentBackupPath = (hash: string, home: string, projectId: string, sessionId: string) =>
  `${getSnapshotContentDir(home, projectId, sessionId)}/${hash}.backup`;
export const getFileHistoryDir = (home: string, projectId: string) => `${home}/.quarn/projects/${projectId}/fileHistory`;

const isAbsolutePath = (p: string): boolean => p.startsWith('/') || /^[A-Za-z]:[\\/]/.test(p) || p.startsWith('\\\\');

// The path with "." and ".." resolved and separators made one kind ("/" unless the path is a
// Windows one); null when ".." would climb above the root.
export function normalizePath(p: string): string | null {
  const windows = /^[A-Za-z]:/.test(p) || p.startsWith('\\\\');
  const parts = p.split(/[\\/]+/);
  const head = parts.shift() ?? '';
  const out: string[] = [];
  for (const part of parts) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (out.length === 0) return null;
      out.pop();
    } else out.push(part);
  }
  const sep = windows ? '\\' : '/';
  return head + sep + out.join(sep);
}

// A file's place on disk: its own path when absolute, else taken relative to the workspace.
export function resolveInWorkspace(workspace: string, filePath: string): string {
  return isAbsolutePath(filePath) ? filePath : `${workspace.replace(/[\\/]+$/, '')}/${filePath}`;
}

const within = (folder: string | null, path: string | null) => {
  if (!folder || !path) return false;
  const base = folder.replace(/[\\/]+$/, '');
  return path.length > base.length && path.startsWith(base) && /[\\/]/.test(path[base.length]);
};

// The workspace file a write or delete may touch: resolved, normalised and inside the workspace.
export function confinedWorkspacePath(workspace: string, filePath: string): string {
  const path = normalizePath(resolveInWorkspace(workspace, filePath));
  if (!within(normalizePath(workspace), path)) throw new Error(`[SnapshotService] Refusing a path outside the workspace: ${filePath}`);
  return path!;
}

export const isInsideFolder = (folder: string, path: string): boolean => within(normalizePath(folder), normalizePath(path));

// Parent folder of a path in the platform's own form.
export function parentDir(p: string): string {
  const i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
  return i <= 0 ? p.slice(0, i + 1) : p.slice(0, i);
}

export function fileName(p: string): string {
  const parts = p.split(/[\\/]/);
  return parts[parts.length - 1] ?? '';
}

export { calculateDiff, splitLines } from './line-diff';

// Lines of a whole removed file: an empty text counts one, a final line break one more.
export const wholeFileLines = (text: string): number => text.split('\n').length;

// `fn` over every item, at most `limit` at a time, the answers in the items' order. The store's
// reads and writes go through the desktop's file commands one call each; a few in flight at once
// keep the desktop's workers busy without flooding the page's bridge.
export async function mapLimit<T, R>(items: readonly T[], limit: number, fn: (item: T, i: number) => Promise<R>): Promise<R[]> {
  const out = new Array<R>(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await fn(items[i], i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return out;
}

// How many file commands of the store run at once. The commands run on the desktop's worker
// pool; the page mostly waits for their answers, so more in flight shortens a round of hundreds.
export const FILE_CONCURRENCY = 16;
