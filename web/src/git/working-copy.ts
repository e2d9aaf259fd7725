// The working-copy scan of the commit view: the "git" program (the shell scope "git") reports
// each changed file's state and line counts; the commit view lists them and the file tree marks
// them. Both outputs are read in their NUL-separated forms, so names with blanks, quotes or
// non-ASCII characters come through as they are.
import { invoke } from '../shell/native/bridge';

export type GitTreeState = 'modified' | 'added' | 'deleted' | 'untracked' | 'renamed' | 'copied' | 'unchanged';

export interface DiffCounts {
  additions: number;
  deletions: number;
}

export interface ChangedFile {
  path: string; // full path: the workspace joined with relativePath
  relativePath: string; // repository-relative, "/" separators
  name: string;
  gitStatus: GitTreeState;
  diffStats?: DiffCounts;
}

interface ExecuteResult {
  code: number | null;
  signal?: number | null;
  stdout: string;
  stderr: string;
}

export const GIT_UNAVAILABLE = 'Git is not available';

let available: Promise<boolean> | null = null;

// Whether the "git" program runs here; asked once per page load. A probe that could not be run at
// all (a busy machine, a call the bridge lost) is tried again before Git counts as missing: the
// answer holds for the whole page, and a missing Git shows the installation card.
const PROBE_TRIES = 3;
const PROBE_PAUSE_MS = 500;
export function isGitAvailable(): Promise<boolean> {
  available ??= (async () => {
    for (let i = 1; ; i++) {
      try {
        const r = await invoke<ExecuteResult>('plugin:shell|execute', { program: 'git', args: ['--version'] });
        return r.code === 0;
      } catch {
        if (i >= PROBE_TRIES) return false;
        await new Promise((resolve) => setTimeout(resolve, PROBE_PAUSE_MS));
      }
    }
  })();
  return available;
}

export function resetGitAvailabilityForTests(): void {
  available = null;
}

// Runs git in a folder and answers its standard output.
export async function runGit(args: string[], cwd: string): Promise<string> {
  if (!(await isGitAvailable())) throw new Error(GIT_UNAVAILABLE);
  const r = await invoke<ExecuteResult>('plugin:shell|execute', { program: 'git', args, options: { cwd } });
  if (r.code !== 0) throw new Error(r.stderr.trim() || 'Git command failed');
  return r.stdout;
}

// The state of one status entry, from its index and work-tree codes: the first that applies,
// looking at either code. A type change counts as a modification.
export function stateOfCodes(x: string, y: string): GitTreeState {
  const has = (code: string) => x === code || y === code;
  if (has('?')) return 'untracked';
  if (has('A')) return 'added';
  if (has('D')) return 'deleted';
  if (has('R')) return 'renamed';
  if (has('C')) return 'copied';
  if (has('M') || has('T')) return 'modified';
  return 'unchanged';
}

// `status --porcelain -z`: "XY path" records; a rename or copy is followed by its source path.
export function parsePorcelainZ(out: string): Map<string, GitTreeState> {
  const states = new Map<string, GitTreeState>();
  const parts = out.split('\0');
  for (let i = 0; i < parts.length; i++) {
    const record = parts[i];
    if (record.length < 4) continue;
    const x = record[0];
    const y = record[1];
    states.set(record.slice(3), stateOfCodes(x, y));
    if (x === 'R' || x === 'C' || y === 'R' || y === 'C') i++; // the source path
  }
  return states;
}

// `diff --numstat -z`: "added\tdeleted\tpath" records, or "added\tdeleted\t" followed by the
// source and the destination path for a rename. Binary files count "-", read as 0.
export function parseNumstatZ(out: string): Map<string, DiffCounts> {
  const counts = new Map<string, DiffCounts>();
  const parts = out.split('\0');
  const num = (t: string) => (/^\d+$/.test(t) ? Number(t) : 0);
  for (let i = 0; i < parts.length; i++) {
    const fields = parts[i].split('\t');
    if (fields.length < 3) continue;
    let path = fields.slice(2).join('\t');
    if (path === '') {
      path = parts[i + 2] ?? '';
      i += 2;
    }
    if (path) counts.set(path, { additions: num(fields[0]), deletions: num(fields[1]) });
  }
  return counts;
}

// The commit message offered by the generate button.
export function enhanceMessage(files: { name: string; gitStatus: GitTreeState }[]): string {
  const count = (s: GitTreeState) => files.filter((f) => f.gitStatus === s).length;
  const parts = (
    [
      ['add ', count('added')],
      ['modify ', count('modified')],
      ['delete ', count('deleted')],
    ] as const
  )
    .filter(([, n]) => n > 0)
    .map(([verb, n]) => `${verb}${n} file(s)`);
  if (parts.length > 0) return `chore: ${parts.join(', ')}`;
  return `chore: update ${files.map((f) => f.name).join(', ')}`;
}

export interface ScanResult {
  states: Map<string, GitTreeState>;
  counts: Map<string, DiffCounts>;
  files: ChangedFile[];
}

const lastSegment = (p: string) => p.slice(p.lastIndexOf('/') + 1);

// One scan of the working copy. The state listing must succeed; the counts are best effort, the
// staged counts written last so that they win.
export async function scanWorkingCopy(workspace: string): Promise<ScanResult> {
  const states = parsePorcelainZ(await runGit(['status', '--porcelain', '-z', '--untracked-files=all'], workspace));
  const counts = new Map<string, DiffCounts>();
  for (const args of [
    ['diff', '--numstat', '-z'],
    ['diff', '--cached', '--numstat', '-z'],
  ]) {
    try {
      for (const [k, v] of parseNumstatZ(await runGit(args, workspace))) counts.set(k, v);
    } catch {
      // counts are optional
    }
  }
  const root = workspace.replace(/[\\/]+$/, '');
  const files: ChangedFile[] = [];
  for (const [relativePath, gitStatus] of states) {
    if (gitStatus === 'unchanged') continue;
    files.push({
      path: `${root}/${relativePath}`,
      relativePath,
      name: lastSegment(relativePath.replace(/\/$/, '')),
      gitStatus,
      ...(counts.has(relativePath) ? { diffStats: counts.get(relativePath) } : {}),
    });
  }
  return { states, counts, files };
}

export async function commitAll(workspace: string, message: string): Promise<void> {
  try {
    await runGit(['add', '-A'], workspace);
    await runGit(['commit', '-m', message], workspace);
  } catch (error) {
    console.error('Commit failed:', error);
    throw error;
  }
}
