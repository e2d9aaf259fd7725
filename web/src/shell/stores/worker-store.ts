// Workers: the agent entries of the window's left strip, each with its own chat. The live session
// and status are never persisted, and the current provider's API key goes to the vault.
import { createPeristStore, type SecretFields } from './persist';
import type { AgentDescriptor } from '../agents/agents';
import type { ModelEntry, ProviderConfig } from '../agents/providers';
import type { ChainLink } from '../../review/store/snapshot-types';

export type WorkerStatus = 'available' | 'pending' | 'streaming' | 'unavailable' | 'auth_required';

export interface SessionRecord {
  id: string;
  agentId: string;
  status: 'running';
  instanceId: string;
  sourceFilePath?: string;
  claudeSessionId?: string;
  // The chat's chain of snapshot indexes, newest first, beginning with this session: a session
  // started under the conversation of an earlier one (the agent started again, Retry, a changed
  // provider, the sign-in) records its own rounds in its own index, and the edit review reaches the
  // earlier rounds through the chain. Absent: the session alone (a new chat, one loaded from the
  // history).
  snapshotChain?: ChainLink[];
}

export interface WorkerRecord {
  id: string;
  agent: AgentDescriptor;
  removable?: boolean;
  order?: number;
  currentProvider?: ProviderConfig;
  currentModel?: ModelEntry;
  session?: SessionRecord;
  status?: WorkerStatus;
}

interface WorkerState {
  currentWorkerId?: string;
  workers: WorkerRecord[];
  setCurrentWorkerId: (id: string | undefined) => void;
  addWorker: (worker: WorkerRecord) => void;
  deleteWorker: (worker: Pick<WorkerRecord, 'id'>) => void;
  setWorkers: (workers: WorkerRecord[]) => void;
  updateWorker: (worker: Partial<WorkerRecord> & Pick<WorkerRecord, 'id'>) => void;
  getWorker: (id: string) => WorkerRecord | undefined;
}

type PersistedWorkers = Pick<WorkerState, 'currentWorkerId' | 'workers'>;

export const WORKER_STORE = 'worker-storage';

export const workerApiKeyRecord = (workerId: string) => `${WORKER_STORE}/${workerId}/currentProvider/apiKey`;

export const workerSecrets: SecretFields<PersistedWorkers> = {
  split(state) {
    const secrets: Record<string, string> = {};
    const workers = state.workers.map((w) => {
      if (!w.currentProvider || w.currentProvider.apiKey === undefined) return w;
      const { apiKey, ...provider } = w.currentProvider;
      if (apiKey) secrets[workerApiKeyRecord(w.id)] = apiKey;
      return { ...w, currentProvider: provider };
    });
    return { state: { ...state, workers }, secrets };
  },
  async join(state, read) {
    const workers = await Promise.all(
      (state.workers ?? []).map(async (w) => {
        if (!w.currentProvider) return w;
        const apiKey = await read(workerApiKeyRecord(w.id));
        return apiKey ? { ...w, currentProvider: { ...w.currentProvider, apiKey } } : w;
      }),
    );
    return { ...state, workers };
  },
};

export const useWorkerStore = createPeristStore<WorkerState, PersistedWorkers>(
  WORKER_STORE,
  (set, get) => ({
    currentWorkerId: undefined,
    workers: [],
    setCurrentWorkerId: (currentWorkerId) => set({ currentWorkerId }),
    addWorker: (worker) =>
      set((s) => {
        const i = s.workers.findIndex((w) => w.id === worker.id);
        if (i < 0) return { workers: [...s.workers, worker] };
        const workers = s.workers.slice();
        workers[i] = worker;
        return { workers };
      }),
    deleteWorker: (worker) => set((s) => ({ workers: s.workers.filter((w) => w.id !== worker.id) })),
    setWorkers: (workers) => set({ workers }),
    updateWorker: (worker) =>
      set((s) => ({ workers: s.workers.map((w) => (w.id === worker.id ? { ...w, ...worker } : w)) })),
    getWorker: (id) => get().workers.find((w) => w.id === id),
  }),
  {
    partialize: (s) => ({
      currentWorkerId: s.currentWorkerId,
      workers: s.workers.map(({ session: _session, status: _status, ...rest }) => rest),
    }),
    secrets: workerSecrets,
  },
);
