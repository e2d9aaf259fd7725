// Loading a stored session into the current worker's chat panel. The worker's
// instance is reused when it runs the same agent; otherwise a new instance loads the session and
// the previous one is ended, so no agent process is left behind per load.
import { appEvents } from '../../shell/app/app-events';
import { QuarnAgents, getEnv } from '../../shell/agents/agents';
import { invoke } from '../../shell/native/bridge';
import { AgentService } from '../../shell/native/agent-service';
import { fileWatcherService } from '../../shell/native/file-watcher-service';
import { useWorkerStore, type WorkerRecord } from '../../shell/stores/worker-store';
import { useSessionStore } from '../session/session-store';
import { errorText } from '../model/text';
import { itemSessionId, sessionMatches, type HistoryItem } from './history-items';

export interface PrepareHistorySession {
  sessionId: string;
  agentId: string;
  agentInstanceId: string;
  projectPath: string;
  sourceFilePath: string;
}

// Makes a worker of `agentId` current (the first one, else a new one); answers it.
function workerFor(agentId: string): WorkerRecord | undefined {
  const store = useWorkerStore.getState();
  const current = store.workers.find((w) => w.id === store.currentWorkerId);
  if (current?.agent?.id === agentId) return current;
  const existing = store.workers.find((w) => w.agent?.id === agentId);
  if (existing) {
    store.setCurrentWorkerId(existing.id);
    return existing;
  }
  const agent = QuarnAgents.find((a) => a.id === agentId);
  if (!agent) return current;
  const worker: WorkerRecord = { id: crypto.randomUUID(), agent };
  store.addWorker(worker);
  store.setCurrentWorkerId(worker.id);
  return worker;
}

export async function loadHistoryItem(item: HistoryItem, workspace: string, focus: () => void): Promise<void> {
  const sessionId = itemSessionId(item);
  let prepared = false;
  try {
    const store = useWorkerStore.getState();
    const current = store.workers.find((w) => w.id === store.currentWorkerId);
    if (sessionMatches(useSessionStore.getState().activeSession, sessionId) && sessionMatches(current?.session, sessionId)) {
      return;
    }
    const holder = store.workers.find((w) => w.id !== current?.id && sessionMatches(w.session, sessionId));
    if (holder) {
      store.setCurrentWorkerId(holder.id);
      return;
    }
    const worker = item.agentType === 'claude-code' || item.agentType === 'gemini-cli' ? workerFor(item.agentType) : current;
    if (!worker) return;
    const previous = worker.session?.agentId === item.agentType ? undefined : worker.session?.instanceId;
    let instanceId = worker.session?.agentId === item.agentType ? worker.session.instanceId : undefined;
    if (!instanceId) {
      const reply = await AgentService.initializeAgent(item.agentType);
      instanceId = reply.agentInstanceId;
      if (!instanceId) throw new Error('Failed to get agent instance ID');
    }
    const preparation: PrepareHistorySession = {
      sessionId,
      agentId: item.agentType,
      agentInstanceId: instanceId,
      projectPath: workspace,
      sourceFilePath: item.filePath,
    };
    appEvents.emit('prepare-history-session', preparation);
    prepared = true;
    const env = worker.currentProvider ? getEnv(item.agentType, worker.currentProvider) : undefined;
    await AgentService.loadSession({
      agentInstanceId: instanceId,
      agentId: item.agentType,
      sessionId,
      projectPath: workspace,
      claudeSessionId: sessionId,
      ...(env ? { env } : {}),
    });
    if (previous) {
      AgentService.destroyAgent({ agentInstanceId: previous }).catch((error) =>
        console.warn('[ChatHistory] Failed to end the previous instance:', error),
      );
    }
    try {
      if (workspace && (await invoke<boolean>('should_use_file_watcher', { agentId: item.agentType }))) {
        await fileWatcherService.startWatching(sessionId, workspace);
      }
    } catch {
      // the file watcher is a convenience; the session is loaded without it
    }
  } catch (error) {
    console.error('[ChatHistory] Failed to load the session:', error);
    // The panel was emptied for the replay: it shows the agent's reason instead.
    if (prepared) appEvents.emit('history-session-failed', { sessionId, error: errorText(error) });
  } finally {
    focus();
  }
}
