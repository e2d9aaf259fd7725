// Recently opened projects, shared by all windows through the webview's local storage: at most
// ten, most recently opened first.
import { createPeristStore, webStorageBackend } from './persist';
import { lastPathComponent } from './paths';

export const MAX_RECENT_PROJECTS = 10;

export interface RecentProject {
  id: string;
  name: string;
  path: string;
  isGitRepo: boolean;
  lastOpened: number;
}

interface RecentState {
  recentProjects: RecentProject[];
  addRecentProject: (path: string, isGitRepo?: boolean) => void;
  removeRecentProject: (id: string) => void;
  clearRecentProjects: () => void;
  getRecentProjects: (count?: number) => RecentProject[];
}

const byLastOpened = (a: RecentProject, b: RecentProject) => b.lastOpened - a.lastOpened;

export const useRecentStore = createPeristStore<RecentState>(
  'recent-projects-storage',
  (set, get) => ({
    recentProjects: [],
    addRecentProject: (path, isGitRepo = false) =>
      set((s) => {
        const name = lastPathComponent(path) || path;
        const existing = s.recentProjects.findIndex((p) => p.path === path);
        const now = Date.now();
        const record: RecentProject = {
          id: existing >= 0 ? s.recentProjects[existing].id : String(now),
          name,
          path,
          isGitRepo,
          lastOpened: now,
        };
        const list = s.recentProjects.slice();
        if (existing >= 0) list[existing] = record;
        else list.unshift(record);
        // A stable sort keeps an entry opened in the same millisecond ahead of older ones.
        return { recentProjects: list.sort(byLastOpened).slice(0, MAX_RECENT_PROJECTS) };
      }),
    removeRecentProject: (id) => set((s) => ({ recentProjects: s.recentProjects.filter((p) => p.id !== id) })),
    clearRecentProjects: () => set({ recentProjects: [] }),
    getRecentProjects: (count = MAX_RECENT_PROJECTS) =>
      get().recentProjects.slice().sort(byLastOpened).slice(0, count),
  }),
  {
    backend: webStorageBackend(() => window.localStorage),
    partialize: (s) => ({ recentProjects: s.recentProjects }),
  },
);
