// After Git was installed, the Claude Code worker of this window gets a fresh agent instance and
// session, since the old one started without Git.
import { AgentService } from '../native/agent-service';
import { invoke } from '../native/bridge';
import { agentEnvFor } from '../agents/agents';
import { useWorkerStore } from '../stores/worker-store';
import { useWorkspaceStore } from '../stores/workspace-store';
import { appEvents } from './app-events';
import { startupHooks } from './startup-hooks';

export interface GitInstallCompleted {
  gitInstalled: boolean;
  shouldReinitializeWorker: boolean;
}

export async function handleGitInstallCompleted(payload: GitInstallCompleted): Promise<void> {
  if (!payload?.gitInstalled || !payload.shouldReinitializeWorker) return;
  const store = useWorkerStore.getState();
  const worker = store.currentWorkerId ? store.getWorker(store.currentWorkerId) : undefined;
  const workspace = useWorkspaceStore.getState().currentWorkspace;
  if (!worker || worker.agent.id !== 'claude-code' || !workspace) return;
  let sessionId: string;
  let instanceId: string;
  try {
    const init = await AgentService.initializeAgent('claude-code');
    if (!init.agentInstanceId) throw new Error('Missing agent instance ID in initialization response');
    instanceId = init.agentInstanceId;
    const env = agentEnvFor(worker);
    const reply = await AgentService.newSession({
      agentInstanceId: instanceId,
      agentId: 'claude-code',
      projectPath: workspace,
      mcpServers: startupHooks.sessionMcpServers?.() ?? [],
      env,
    });
    sessionId = reply.sessionId;
    useWorkerStore.getState().updateWorker({
      id: worker.id,
      session: { id: sessionId, agentId: 'claude-code', status: 'running', instanceId },
      status: 'available',
    });
  } catch (error) {
    console.error('[GitInstallHandler] ❌ Failed to reinitialize worker:', error);
    useWorkerStore.getState().updateWorker({ id: worker.id, status: 'unavailable' });
    return;
  }
  try {
    await invoke('start_file_watchers', { sessionId, workspacePath: workspace, agentId: worker.id });
  } catch (error) {
    console.error('[GitInstallHandler] ⚠️ Failed to start file watchers:', error);
  }
  appEvents.emit('worker-session-updated', {
    workerId: worker.id,
    sessionId,
    agentId: 'claude-code',
    session: useWorkerStore.getState().getWorker(worker.id)?.session,
  });
}
