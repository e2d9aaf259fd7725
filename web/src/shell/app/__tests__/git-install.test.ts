import { installFakeNative, type FakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent, CodexAgent } from '../../agents/agents';

async function load(fake: FakeNative) {
  vi.resetModules();
  const workers = await import('../../stores/worker-store');
  const ws = await import('../../stores/workspace-store');
  const events = await import('../app-events');
  const handler = await import('../git-install-handler');
  ws.useWorkspaceStore.setState({ currentWorkspace: '/work/p', workspaceName: 'p', hasSwitchedWorkspace: 1 });
  fake.handlers.service_initialize_agent = () => ({ _meta: { 'quarn/agentInstanceId': 'inst-9' } });
  fake.handlers.service_new_session = () => ({ sessionId: 'sess-1' });
  fake.handlers.start_file_watchers = () => null;
  return { ...workers, ...events, ...handler };
}

const done = { gitInstalled: true, shouldReinitializeWorker: true };

describe('session re-initialisation after Git was installed', () => {
  it('gives the current Claude Code worker a new instance and session with its provider key', async () => {
    const fake = installFakeNative();
    const { useWorkerStore, appEvents, handleGitInstallCompleted } = await load(fake);
    const provider = { id: 'x', rId: 'r1', name: 'X', baseUrl: '', apiKey: ' sk-9 ' };
    useWorkerStore.getState().addWorker({ id: 'claude-code-default', agent: ClaudeCodeAgent, currentProvider: provider });
    useWorkerStore.getState().setCurrentWorkerId('claude-code-default');
    const seen = vi.fn();
    appEvents.on('worker-session-updated', seen);
    await handleGitInstallCompleted(done);
    expect(fake.callsOf('service_new_session')[0]).toEqual({
      agentInstanceId: 'inst-9',
      agentId: 'claude-code',
      projectPath: '/work/p',
      mcpServers: [],
      env: { ANTHROPIC_AUTH_TOKEN: 'sk-9' },
    });
    expect(useWorkerStore.getState().getWorker('claude-code-default')).toMatchObject({
      status: 'available',
      session: { id: 'sess-1', agentId: 'claude-code', status: 'running', instanceId: 'inst-9' },
    });
    expect(fake.callsOf('start_file_watchers')).toEqual([{ sessionId: 'sess-1', workspacePath: '/work/p', agentId: 'claude-code-default' }]);
    expect(seen).toHaveBeenCalledWith(expect.objectContaining({ workerId: 'claude-code-default', sessionId: 'sess-1' }));
  });

  it.each([
    ['another agent is current', CodexAgent, done],
    ['the installation did not ask for it', ClaudeCodeAgent, { gitInstalled: true, shouldReinitializeWorker: false }],
  ])('does nothing when %s', async (_name, agent, payload) => {
    const fake = installFakeNative();
    const { useWorkerStore, handleGitInstallCompleted } = await load(fake);
    useWorkerStore.getState().addWorker({ id: 'w', agent });
    useWorkerStore.getState().setCurrentWorkerId('w');
    await handleGitInstallCompleted(payload);
    expect(fake.callsOf('service_initialize_agent')).toHaveLength(0);
  });

  it('marks the worker unavailable when the agent answers no instance id', async () => {
    const fake = installFakeNative();
    const { useWorkerStore, handleGitInstallCompleted } = await load(fake);
    fake.handlers.service_initialize_agent = () => ({});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    useWorkerStore.getState().addWorker({ id: 'w', agent: ClaudeCodeAgent });
    useWorkerStore.getState().setCurrentWorkerId('w');
    await handleGitInstallCompleted(done);
    expect(useWorkerStore.getState().getWorker('w')?.status).toBe('unavailable');
    expect(error).toHaveBeenCalledWith('[GitInstallHandler] ❌ Failed to reinitialize worker:', expect.any(Error));
    expect(fake.callsOf('service_new_session')).toHaveLength(0);
  });
});
