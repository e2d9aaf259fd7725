// The project of this window. Kept in the window's session storage: a reload keeps it, a new
// window starts without one.
import { invoke, currentWindowLabel } from '../native/bridge';
import { createPeristStore, webStorageBackend, whenHydrated } from './persist';
import { lastPathComponent } from './paths';
import { checkPathExists, getHomeDir, getLastProject } from './last-project';
import { useRecentStore } from './recent-store';

interface WorkspaceState {
  currentWorkspace: string;
  workspaceName: string;
  // 1 once the user chose a project or started working in the default folder.
  hasSwitchedWorkspace: 0 | 1;
  setCurrentWorkspace: (path: string) => void;
  initializeWorkspace: () => Promise<void>;
  activateWorkspace: () => void;
}

// Counts the projects chosen in this page, so that the start-up's own choice, made after several
// native round trips, never replaces one the user made meanwhile.
let choices = 0;

export const useWorkspaceStore = createPeristStore<WorkspaceState>(
  'workspace-storage',
  (set, get) => ({
    currentWorkspace: '',
    workspaceName: '',
    hasSwitchedWorkspace: 0,
    setCurrentWorkspace: (path) => {
      choices++;
      set({ currentWorkspace: path, workspaceName: lastPathComponent(path), hasSwitchedWorkspace: 1 });
      invoke('save_last_project', { workspace: path }).catch((error) =>
        console.error('Failed to save last project via backend:', error),
      );
    },
    activateWorkspace: () => {
      if (get().hasSwitchedWorkspace !== 0) return;
      set({ hasSwitchedWorkspace: 1, workspaceName: lastPathComponent(get().currentWorkspace) });
    },
    initializeWorkspace: async () => {
      const before = choices;
      const chosenMeanwhile = () => choices !== before;
      // Both entries must be loaded before they are judged.
      await Promise.all([whenHydrated(useWorkspaceStore), whenHydrated(useRecentStore)]);
      // A reload of this window keeps its project.
      if (get().currentWorkspace.trim()) return;
      let isMain = false;
      try {
        isMain = currentWindowLabel() === 'main';
      } catch (error) {
        console.error('Failed to get window label:', error);
      }
      if (isMain) {
        const recent = useRecentStore.getState();
        for (const project of [...recent.recentProjects]) {
          if (!(await checkPathExists(project.path))) {
            console.log('Removing non-existent recent project:', project.path);
            useRecentStore.getState().removeRecentProject(project.id);
          }
        }
        if (useRecentStore.getState().recentProjects.length > 0) {
          const last = await getLastProject();
          if (last && last.trim()) {
            if (await checkPathExists(last)) {
              if (chosenMeanwhile()) return;
              get().setCurrentWorkspace(last);
              useRecentStore.getState().addRecentProject(last);
              return;
            }
            console.log('Last project path does not exist, using default path:', last);
          }
        }
      }
      const home = await getHomeDir();
      if (chosenMeanwhile()) return;
      set({ currentWorkspace: home, workspaceName: '', hasSwitchedWorkspace: 0 });
    },
  }),
  {
    backend: webStorageBackend(() => window.sessionStorage),
    partialize: (s) => ({
      currentWorkspace: s.currentWorkspace,
      workspaceName: s.workspaceName,
      hasSwitchedWorkspace: s.hasSwitchedWorkspace,
    }),
  },
);
