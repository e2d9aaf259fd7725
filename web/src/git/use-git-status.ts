// useGitStatus: the working copy of the open workspace as the commit view shows it, rescanned on
// a schedule while the view is mounted: at once and every 10 seconds, 800 ms after a file-tree
// refresh, 300 ms after a successful "file-deleted" inside the workspace (the deletions of those
// 300 ms share one scan: an agent that deletes hundreds of files asks for one, not hundreds), and
// 500 ms after the window regains focus. A finished agent round or a restored checkpoint reloads
// the file tree (the file-tree column asks for that), which rescans through the rule above. Scans
// may overlap; each replaces the whole list.
import { useCallback, useEffect, useRef, useState } from 'react';
import { listen } from '../shell/native/bridge';
import { appEvents } from '../shell/app/app-events';
import { gitTreeMarks } from './tree-marks';
import { commitAll, enhanceMessage, isGitAvailable, runGit, scanWorkingCopy, type ChangedFile } from './working-copy';

export const SCAN_INTERVAL_MS = 10_000;
export const REFRESH_DELAY_MS = 800;
export const FOCUS_DELAY_MS = 500;
export const DELETE_DELAY_MS = 300;

export interface GitStatusView {
  uncommittedFiles: ChangedFile[];
  isLoading: boolean;
  isGitRepo: boolean;
  isGitAvailable: boolean;
  commit(message: string): Promise<void>;
  enhanceMessage(files: ChangedFile[]): string;
  refresh(): Promise<void>;
  recheckIsGitRepo(): Promise<boolean>;
}

async function checkRepo(workspace: string): Promise<{ available: boolean; repo: boolean }> {
  if (!(await isGitAvailable())) return { available: false, repo: false };
  try {
    await runGit(['rev-parse', '--git-dir'], workspace);
    return { available: true, repo: true };
  } catch {
    return { available: true, repo: false };
  }
}

function writeMarks(result: Awaited<ReturnType<typeof scanWorkingCopy>>) {
  const marks = gitTreeMarks();
  if (!marks) return;
  marks.clearGitStatus();
  marks.updateGitStatus(Object.fromEntries(result.states));
  marks.updateDiffStats(Object.fromEntries(result.counts));
}

export function useGitStatus(workspace: string): GitStatusView {
  const [isGitRepo, setIsGitRepo] = useState(false);
  const [available, setAvailable] = useState(true);
  const [isLoading, setIsLoading] = useState(false);
  const [files, setFiles] = useState<ChangedFile[]>([]);
  const live = useRef({ workspace, isGitRepo, available });
  live.current = { workspace, isGitRepo, available };
  const running = useRef(0);

  const scan = useCallback(async () => {
    const { workspace: ws, isGitRepo: repo, available: avail } = live.current;
    if (!ws || !repo || !avail) return;
    running.current++;
    setIsLoading(true);
    try {
      const result = await scanWorkingCopy(ws);
      if (live.current.workspace !== ws) return;
      setFiles(result.files);
      writeMarks(result);
    } catch {
      // a failed listing leaves the last scan standing
    } finally {
      if (--running.current === 0) setIsLoading(false);
    }
  }, []);

  // The repository check; the schedule below starts scanning once it says yes.
  const check = useCallback(async () => {
    const ws = live.current.workspace;
    if (!ws) return false;
    const { available: avail, repo } = await checkRepo(ws);
    if (live.current.workspace !== ws) return repo;
    live.current = { ...live.current, available: avail, isGitRepo: repo };
    setAvailable(avail);
    setIsGitRepo(repo);
    return repo;
  }, []);

  const recheck = useCallback(async () => {
    const repo = await check();
    if (repo) await scan();
    return repo;
  }, [check, scan]);

  // At mount and on every workspace change.
  useEffect(() => {
    setFiles([]);
    if (!workspace) {
      setIsGitRepo(false);
      return;
    }
    void check();
  }, [workspace, check]);

  // The scan schedule, while the workspace is a repository and Git runs.
  useEffect(() => {
    if (!workspace || !isGitRepo || !available) return;
    void scan();
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const later = (ms: number) => {
      const t = setTimeout(() => {
        timers.delete(t);
        void scan();
      }, ms);
      timers.add(t);
    };
    const interval = setInterval(() => void scan(), SCAN_INTERVAL_MS);
    const offs = [
      appEvents.on('filetree:refresh', () => later(REFRESH_DELAY_MS)),
      appEvents.on('window:focus', () => later(FOCUS_DELAY_MS)),
    ];
    let unlisten: (() => void) | null = null;
    let mounted = true;
    let deletion: ReturnType<typeof setTimeout> | null = null;
    listen<{ filePath?: string; success?: boolean }>('file-deleted', ({ payload }) => {
      if (!payload?.success || !payload.filePath?.startsWith(workspace) || deletion) return;
      deletion = setTimeout(() => {
        timers.delete(deletion!);
        deletion = null;
        void scan();
      }, DELETE_DELAY_MS);
      timers.add(deletion);
    })
      .then((fn) => (mounted ? (unlisten = fn) : fn()))
      .catch(() => {});
    return () => {
      mounted = false;
      clearInterval(interval);
      timers.forEach(clearTimeout);
      offs.forEach((off) => off());
      unlisten?.();
    };
  }, [workspace, isGitRepo, available, scan]);

  const commit = useCallback(
    async (message: string) => {
      const ws = live.current.workspace;
      if (!ws || !message.trim() || !live.current.available) return;
      await commitAll(ws, message);
      await scan();
    },
    [scan],
  );

  return {
    uncommittedFiles: files,
    isLoading,
    isGitRepo,
    isGitAvailable: available,
    commit,
    enhanceMessage,
    refresh: scan,
    recheckIsGitRepo: recheck,
  };
}
