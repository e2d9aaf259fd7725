// useGitStore: the repository the commit view shows (status, history graph, branches), in memory,
// one per window. The native queries go through gitService; a failure is kept in `error`.
//
// The history is held as the rows of every page loaded so far plus a layout cursor, so that a
// further page continues the lanes and colours of the rows above it (graph/layout.ts). Replies
// that arrive after the repository, branch choice or history were replaced are dropped.
import { create } from 'zustand';
import { gitService } from './git-service';
import { cursorAfter, continuePage, EMPTY_CURSOR, type LayoutCursor } from './graph/layout';
import type { GetCommitsOptions, GitBranch, GitCommitPage, GitRepoStatus } from './types';

export const PAGE_SIZE = 50;

export interface GitStoreState {
  repoPath: string | null;
  isRepo: boolean;
  status: GitRepoStatus | null;
  graph: GitCommitPage | null;
  cursor: LayoutCursor;
  branches: GitBranch[];
  selectedBranch: string | null;
  showAllBranches: boolean;
  selectedCommit: string | null;
  isLoading: boolean;
  isLoadingMore: boolean;
  error: string | null;

  setRepoPath(path: string | null): void;
  checkIsRepo(path: string): Promise<boolean>;
  fetchStatus(): Promise<void>;
  fetchCommits(overrides?: GetCommitsOptions): Promise<void>;
  fetchMoreCommits(): Promise<void>;
  fetchBranches(): Promise<void>;
  refresh(): Promise<void>;
  setSelectedBranch(name: string | null): Promise<void>;
  setShowAllBranches(flag: boolean): Promise<void>;
  setSelectedCommit(hash: string | null): void;
  stageFiles(paths: string[]): Promise<void>;
  unstageFiles(paths: string[]): Promise<void>;
  stageAll(): Promise<void>;
  unstageAll(): Promise<void>;
  createCommit(message: string): Promise<string>;
  setError(text: string | null): void;
  reset(): void;
}

const INITIAL = {
  repoPath: null,
  isRepo: false,
  status: null,
  graph: null,
  cursor: EMPTY_CURSOR,
  branches: [],
  selectedBranch: null,
  showAllBranches: false,
  selectedCommit: null,
  isLoading: false,
  isLoadingMore: false,
  error: null,
} satisfies Partial<GitStoreState>;

// An exception object brings its own message; a command's failure text is replaced by the
// store's own wording.
const failureText = (error: unknown, fallback: string) => (error instanceof Error ? error.message : fallback);

// Bumped whenever the history held is replaced, so that pages asked for before are dropped.
let historyGeneration = 0;

export const useGitStore = create<GitStoreState>((set, get) => {
  const ready = () => {
    const { repoPath, isRepo } = get();
    return repoPath && isRepo ? repoPath : null;
  };

  return {
    ...INITIAL,

    setRepoPath: (path) => {
      if (!path) {
        historyGeneration++;
        set({ ...INITIAL });
      } else set({ repoPath: path });
    },

    checkIsRepo: async (path) => {
      try {
        const isRepo = await gitService.isRepo(path);
        set({ isRepo, repoPath: path });
        return isRepo;
      } catch (error) {
        set({ isRepo: false, error: failureText(error, 'Failed to check repository') });
        return false;
      }
    },

    fetchStatus: async () => {
      const repo = ready();
      if (!repo) return;
      try {
        const status = await gitService.getStatus(repo);
        if (get().repoPath === repo) set({ status, error: null });
      } catch (error) {
        if (get().repoPath === repo) set({ error: failureText(error, 'Failed to fetch status') });
      }
    },

    fetchCommits: async (overrides) => {
      const repo = ready();
      if (!repo) return;
      const generation = ++historyGeneration;
      const { selectedBranch, showAllBranches } = get();
      const options: GetCommitsOptions = {
        limit: PAGE_SIZE,
        ...(selectedBranch ? { branch: selectedBranch } : {}),
        allBranches: showAllBranches,
        ...overrides,
      };
      set({ isLoading: true, isLoadingMore: false, error: null });
      try {
        const page = await gitService.getCommits(repo, options);
        if (generation !== historyGeneration) return;
        set({ graph: page, cursor: cursorAfter(page.rows), isLoading: false });
      } catch (error) {
        if (generation !== historyGeneration) return;
        set({ isLoading: false, error: failureText(error, 'Failed to fetch commits') });
      }
    },

    fetchMoreCommits: async () => {
      const repo = ready();
      const { graph, isLoadingMore, selectedBranch, showAllBranches } = get();
      if (!repo || !graph || !graph.hasMore || isLoadingMore) return;
      const generation = historyGeneration;
      set({ isLoadingMore: true });
      try {
        const page = await gitService.getCommits(repo, {
          limit: PAGE_SIZE,
          skip: graph.rows.length,
          ...(selectedBranch ? { branch: selectedBranch } : {}),
          allBranches: showAllBranches,
        });
        if (generation !== historyGeneration) return;
        const held = get();
        const next = continuePage(page.rows, held.cursor);
        set({
          graph: { rows: [...(held.graph?.rows ?? []), ...next.rows], hasMore: page.hasMore, totalCount: page.totalCount },
          cursor: next.cursor,
          isLoadingMore: false,
        });
      } catch (error) {
        if (generation !== historyGeneration) return;
        set({ isLoadingMore: false, error: failureText(error, 'Failed to load more commits') });
      }
    },

    fetchBranches: async () => {
      const repo = ready();
      if (!repo) return;
      try {
        const branches = await gitService.getBranches(repo);
        if (get().repoPath === repo) set({ branches });
      } catch (error) {
        console.error('[GitStore] Failed to fetch branches:', error);
      }
    },

    refresh: async () => {
      const s = get();
      await Promise.all([s.fetchStatus(), s.fetchCommits(), s.fetchBranches()]);
    },

    setSelectedBranch: async (name) => {
      set({ selectedBranch: name, showAllBranches: false });
      await get().fetchCommits();
    },

    setShowAllBranches: async (flag) => {
      set(flag ? { showAllBranches: true, selectedBranch: null } : { showAllBranches: false });
      await get().fetchCommits();
    },

    setSelectedCommit: (hash) => set({ selectedCommit: hash }),

    stageFiles: async (paths) => {
      const repo = get().repoPath;
      if (!repo || paths.length === 0) return;
      try {
        await gitService.stageFiles(repo, paths);
      } catch (error) {
        set({ error: failureText(error, 'Failed to stage files') });
        return;
      }
      await get().fetchStatus();
    },

    unstageFiles: async (paths) => {
      const repo = get().repoPath;
      if (!repo || paths.length === 0) return;
      try {
        await gitService.unstageFiles(repo, paths);
      } catch (error) {
        set({ error: failureText(error, 'Failed to unstage files') });
        return;
      }
      await get().fetchStatus();
    },

    stageAll: async () => {
      const files = get().status?.files ?? [];
      await get().stageFiles(files.filter((f) => !f.staged).map((f) => f.path));
    },

    unstageAll: async () => {
      const files = get().status?.files ?? [];
      await get().unstageFiles(files.filter((f) => f.staged).map((f) => f.path));
    },

    createCommit: async (message) => {
      const repo = get().repoPath;
      if (!repo) throw new Error('No repository path');
      try {
        const id = await gitService.createCommit(repo, message);
        await get().refresh();
        return id;
      } catch (error) {
        set({ error: failureText(error, 'Failed to create commit') });
        throw error;
      }
    },

    setError: (text) => set({ error: text }),

    reset: () => {
      historyGeneration++;
      set({ ...INITIAL });
    },
  };
});
