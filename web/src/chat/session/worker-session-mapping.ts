// Which worker owns which agent session, per project: a session has at most one owning worker.
import { createPeristStore } from '../../shell/stores/persist';

export interface WorkerSessionMapping {
  workerId: string;
  sessionId: string;
  projectPath: string;
  agentType: string;
  createdAt: number;
}

interface MappingState {
  mappings: WorkerSessionMapping[];
  addMapping: (m: Omit<WorkerSessionMapping, 'createdAt'>) => void;
  getSessionsForWorker: (workerId: string) => WorkerSessionMapping[];
  getSessionsForWorkerInProject: (workerId: string, projectPath: string) => WorkerSessionMapping[];
  isSessionOwnedByWorker: (workerId: string, sessionId: string) => boolean;
  hasOwner: (sessionId: string) => boolean;
  getOwner: (sessionId: string) => string | undefined;
  removeMapping: (workerId: string, sessionId: string) => void;
  removeMappingsForWorker: (workerId: string) => void;
  clearMappings: () => void;
}

const same = (a: string, b: string) => a.trim() === b.trim();

export const useWorkerSessionMappingStore = createPeristStore<MappingState, Pick<MappingState, 'mappings'>>(
  'worker-session-mapping-storage',
  (set, get) => ({
    mappings: [],
    addMapping: (m) =>
      set((s) => {
        const entry = { ...m, createdAt: Date.now() };
        const i = s.mappings.findIndex((x) => x.workerId === m.workerId && same(x.sessionId, m.sessionId));
        if (i >= 0) {
          const mappings = s.mappings.slice();
          mappings[i] = entry;
          return { mappings };
        }
        return { mappings: [...s.mappings.filter((x) => !same(x.sessionId, m.sessionId)), entry] };
      }),
    getSessionsForWorker: (workerId) => get().mappings.filter((m) => m.workerId === workerId),
    getSessionsForWorkerInProject: (workerId, projectPath) =>
      get().mappings.filter((m) => m.workerId === workerId && m.projectPath === projectPath),
    isSessionOwnedByWorker: (workerId, sessionId) =>
      get().mappings.some((m) => m.workerId === workerId && same(m.sessionId, sessionId)),
    hasOwner: (sessionId) => get().mappings.some((m) => same(m.sessionId, sessionId)),
    getOwner: (sessionId) => get().mappings.find((m) => same(m.sessionId, sessionId))?.workerId,
    removeMapping: (workerId, sessionId) =>
      set((s) => ({ mappings: s.mappings.filter((m) => !(m.workerId === workerId && same(m.sessionId, sessionId))) })),
    removeMappingsForWorker: (workerId) => set((s) => ({ mappings: s.mappings.filter((m) => m.workerId !== workerId) })),
    clearMappings: () => set({ mappings: [] }),
  }),
  { partialize: (s) => ({ mappings: s.mappings }) },
);
