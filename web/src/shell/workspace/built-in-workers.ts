// The workers of the strip: one built-in worker per agent the sidecar offers, added whenever the
// agent list changes, and the rule that some worker is always current.
import { getAgent, type AgentDescriptor } from '../agents/agents';
import { useWorkerStore, type WorkerRecord } from '../stores/worker-store';

export function builtInWorker(agent: AgentDescriptor): WorkerRecord {
  const { order } = getAgent(agent.id);
  return { id: `${agent.id}-default`, agent, removable: false, order };
}

export function addBuiltInWorkers(agents: AgentDescriptor[]): void {
  if (agents.length === 0) return;
  const store = useWorkerStore.getState();
  const wasEmpty = store.workers.length === 0;
  const built = agents.map(builtInWorker).sort((a, b) => (a.order ?? 0) - (b.order ?? 0));
  for (const worker of built) {
    // Keep what the stored worker knows besides its identity (provider, model).
    const stored = useWorkerStore.getState().getWorker(worker.id);
    store.addWorker(stored ? { ...stored, ...worker } : worker);
  }
  if (wasEmpty) store.setCurrentWorkerId(built[0].id);
}

export function ensureCurrentWorker(): void {
  const { workers, currentWorkerId, setCurrentWorkerId } = useWorkerStore.getState();
  if (workers.length === 0) return;
  if (!currentWorkerId || !workers.some((w) => w.id === currentWorkerId)) setCurrentWorkerId(workers[0].id);
}

export function addWorkerFor(agent: AgentDescriptor): WorkerRecord {
  const worker: WorkerRecord = { id: crypto.randomUUID(), agent: copyDescriptor(agent), removable: true };
  const store = useWorkerStore.getState();
  store.addWorker(worker);
  store.setCurrentWorkerId(worker.id);
  return worker;
}

// A deep copy of the descriptor's data; its settings adapter (functions) is shared.
function copyDescriptor(agent: AgentDescriptor): AgentDescriptor {
  const { adapter, ...data } = agent;
  const copy = JSON.parse(JSON.stringify(data)) as AgentDescriptor;
  return adapter ? { ...copy, adapter } : copy;
}
