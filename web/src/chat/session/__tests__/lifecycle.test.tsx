// Several chat panels at once against a stand-in of the desktop program: each worker keeps its own
// session, a start overtaken by a worker switch leaves nothing running behind it, a session
// replaced elsewhere in the page is taken over (the old session's last round filed into its own
// index first, the last of overlapping updates winning), and a panel that goes away stops its
// watchers.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { installFakeNative, type FakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent, GeminiAgent } from '../../../shell/agents/agents';
import { appEvents } from '../../../shell/app/app-events';
import { fileWatcherService } from '../../../shell/native/file-watcher-service';
import { useAgentStore } from '../../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../../shell/stores/workspace-store';
import { MemoryFiles } from '../../../review/__tests__/memory-files';
import { SnapshotService } from '../../../review/store/snapshot-service';
import { ChatPanel } from '../../views/ChatPanel';
import { ReviewController } from '../../../review/edits/review-controller';
import { useSessionStore } from '../session-store';
import { useWorkerSessionMappingStore } from '../worker-session-mapping';

afterEach(cleanup);

const claude: WorkerRecord = { id: 'w-claude', agent: ClaudeCodeAgent, removable: false };
const gemini: WorkerRecord = { id: 'w-gemini', agent: GeminiAgent };

const HOME = '/home/ada';
const WS = '/home/ada/project';

// `files`: the file commands work on that in-memory tree (the edit review's index and copies).
function setup(options: { holdStarts?: boolean; files?: MemoryFiles } = {}) {
  const fake = installFakeNative({ home: HOME });
  if (options.files) Object.assign(fake.handlers, options.files.handlers());
  let instances = 0;
  let sessions = 0;
  const held: (() => void)[] = [];
  fake.handlers.service_initialize_agent = () => ({ protocolVersion: 1, _meta: { 'quarn/agentInstanceId': `inst-${++instances}` } });
  fake.handlers.service_new_session = () => {
    const reply = { sessionId: `s${++sessions}` };
    if (!options.holdStarts) return reply;
    return new Promise((resolve) => held.push(() => resolve(reply)));
  };
  for (const c of ['start_file_watchers', 'stop_file_watchers', 'start_file_watcher', 'stop_file_watcher', 'service_destroy_instance', 'service_cancel'])
    fake.handlers[c] = () => null;
  useWorkspaceStore.setState({ currentWorkspace: WS, hasSwitchedWorkspace: 1 });
  useWorkerStore.setState({ workers: [{ ...claude }, { ...gemini }], currentWorkerId: claude.id });
  useAgentStore.setState({ agents: [ClaudeCodeAgent, GeminiAgent] });
  useWorkerSessionMappingStore.getState().clearMappings();
  const view = render(
    <>
      <ChatPanel worker={claude} visible bindHandle={() => {}} onFirstMessage={() => {}} />
      <ChatPanel worker={gemini} visible={false} bindHandle={() => {}} onFirstMessage={() => {}} />
    </>,
  );
  return { fake, held, view };
}

const panel = (workerId: string) => document.querySelector(`[data-worker-id="${workerId}"] [data-testid="session-status"]`) as HTMLElement;
const sessionOf = (workerId: string) => panel(workerId).dataset.sessionId;
const statusOf = (workerId: string) => useWorkerStore.getState().getWorker(workerId)?.status;
const switchTo = (workerId: string) =>
  act(() => {
    useWorkerStore.getState().setCurrentWorkerId(workerId);
  });
const flushAll = async (fake: FakeNative, held: (() => void)[]) => {
  while (held.length) await act(async () => held.shift()!());
  void fake;
};

describe('session lifecycle over several panels', () => {
  it('starts only the current worker, and each worker keeps its own session and instance', async () => {
    const { fake } = setup();
    await waitFor(() => expect(sessionOf(claude.id)).toBe('s1'));
    expect(sessionOf(gemini.id)).toBe('');
    switchTo(gemini.id);
    await waitFor(() => expect(sessionOf(gemini.id)).toBe('s2'));
    switchTo(claude.id);
    expect(sessionOf(claude.id)).toBe('s1');
    expect(fake.callsOf('service_new_session').map((c) => [c.agentId, c.agentInstanceId])).toEqual([
      ['claude-code', 'inst-1'],
      ['gemini-cli', 'inst-2'],
    ]);
    expect(useWorkerStore.getState().getWorker(gemini.id)?.session?.instanceId).toBe('inst-2');
    expect(screen.getAllByTestId('chat-panel')).toHaveLength(2);
  });

  it('ends the instance, watchers and mapping of a start the user switched away from', async () => {
    const { fake, held } = setup({ holdStarts: true });
    await waitFor(() => expect(held).toHaveLength(1));
    // The user moves to the other worker while the first start is still waiting for its session.
    switchTo(gemini.id);
    await waitFor(() => expect(held).toHaveLength(2));
    await flushAll(fake, held);
    await waitFor(() => expect(fake.callsOf('service_destroy_instance')).toEqual([{ agentInstanceId: 'inst-1' }]));
    expect(sessionOf(claude.id)).toBe('');
    expect(statusOf(claude.id)).toBeUndefined();
    expect(fake.callsOf('stop_file_watchers')).toContainEqual({ sessionId: 's1' });
    expect(useWorkerSessionMappingStore.getState().getOwner('s1')).toBeUndefined();
    expect(sessionOf(gemini.id)).toBe('s2');
    expect(statusOf(gemini.id)).toBe('available');
    // Back on the first worker, it starts afresh.
    switchTo(claude.id);
    await waitFor(() => expect(held).toHaveLength(1));
    await flushAll(fake, held);
    await waitFor(() => expect(sessionOf(claude.id)).toBe('s3'));
    expect(fake.callsOf('service_destroy_instance')).toHaveLength(1);
  });

  it.each([
    { name: 'its own current worker takes the new session', workerId: claude.id, expected: 'git-1' },
    { name: 'another worker’s news is not this panel’s', workerId: gemini.id, expected: 's1' },
  ])('on worker-session-updated: $name', async ({ workerId, expected }) => {
    const { fake } = setup();
    await waitFor(() => expect(sessionOf(claude.id)).toBe('s1'));
    const session = { id: 'git-1', agentId: 'claude-code', status: 'running' as const, instanceId: 'inst-9' };
    act(() => appEvents.emit('worker-session-updated', { workerId, sessionId: 'git-1', agentId: 'claude-code', session }));
    await waitFor(() => expect(sessionOf(claude.id)).toBe(expected));
    if (expected === 'git-1') expect(fake.callsOf('stop_file_watchers')).toContainEqual({ sessionId: 's1' });
    else expect(fake.callsOf('stop_file_watchers')).toEqual([]);
  });

  // The tracking takes reports only for the panel's session: what the session before reported of
  // its last round is filed into that session's own index before the panel holds the new one.
  it.each([
    { name: 'after its turn ended', endsFirst: true },
    { name: 'while its turn still runs', endsFirst: false },
  ])('on worker-session-updated $name: the old session’s last round is recorded in its own index', async ({ endsFirst }) => {
    const files = new MemoryFiles(HOME, WS);
    files.seed({ 'a.txt': 'a\n' });
    const { fake } = setup({ files });
    const turns: (() => void)[] = [];
    fake.handlers.service_prompt = () => new Promise<void>((resolve) => turns.push(resolve));
    await waitFor(() => expect(statusOf(claude.id)).toBe('available'));
    const box = document.querySelector(`[data-worker-id="${claude.id}"] [data-testid="composer-input"]`) as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: 'change a' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(turns).toHaveLength(1));
    // One edit tool call and no text: the report waits for an assistant message that never comes.
    const path = `${WS}/a.txt`;
    const update = (u: Record<string, unknown>) =>
      act(() => fake.emit('agent-session-update', { agentId: 'claude-code', response: { sessionId: 's1', update: u } }));
    update({ sessionUpdate: 'tool_call', toolCallId: 't1', kind: 'edit', title: 'Edit', status: 'in_progress', locations: [{ path }] });
    const copy = await files.desktopBackup('a.txt', 's1');
    await act(async () =>
      fake.emit('file-backup-created', { sessionId: 's1', filePath: path, toolCallId: 't1', backupType: 'EDIT', backupFilePath: copy, success: true, source: 'agent' }),
    );
    await files.writeFile(path, 'A\n');
    update({ sessionUpdate: 'tool_call_update', toolCallId: 't1', status: 'completed' });
    const endTurn = () => act(async () => turns[0]());
    const session = { id: 'git-1', agentId: 'claude-code', status: 'running' as const, instanceId: 'inst-9' };
    const handOver = () => act(async () => appEvents.emit('worker-session-updated', { workerId: claude.id, sessionId: 'git-1', agentId: 'claude-code', session }));
    if (endsFirst) {
      await endTurn();
      await handOver();
    } else {
      await handOver();
      await endTurn();
    }
    await waitFor(() => expect(sessionOf(claude.id)).toBe('git-1'));
    const own = async (sessionId: string) => {
      const svc = new SnapshotService(WS, sessionId, files);
      await svc.init();
      return svc.getFileDiffContent(path);
    };
    await waitFor(async () => expect(await own('s1')).toEqual({ oldText: 'a\n', newText: 'A\n' }));
    expect(await own('git-1')).toEqual({ oldText: '', newText: 'A\n' });
  });

  // A second update while the first waits for the old session's settle: the panel goes straight
  // to the session the last one names, and takes it once.
  it.each([
    { name: 'a later session wins', updates: ['git-1', 'git-2'], shown: 'git-2', taken: ['git-2'] },
    { name: 'the same session twice is taken once', updates: ['git-1', 'git-1'], shown: 'git-1', taken: ['git-1'] },
    { name: 'the session held wins back', updates: ['git-1', 's1'], shown: 's1', taken: [] },
  ])('on worker-session-updated twice during the settle: $name', async ({ updates, shown, taken }) => {
    setup({ files: new MemoryFiles(HOME, WS) });
    await waitFor(() => expect(statusOf(claude.id)).toBe('available'));
    // Each session the panel takes is set as the page's active session.
    const taking: (string | undefined)[] = [];
    const unsubscribe = useSessionStore.subscribe((s, prev) => {
      if (s.isStreaming === prev.isStreaming) taking.push(s.activeSession?.id);
    });
    act(() => {
      for (const id of updates)
        appEvents.emit('worker-session-updated', {
          workerId: claude.id,
          sessionId: id,
          agentId: 'claude-code',
          session: { id, agentId: 'claude-code', status: 'running', instanceId: 'inst-9' },
        });
    });
    await waitFor(() => expect(sessionOf(claude.id)).toBe(shown));
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    expect(sessionOf(claude.id)).toBe(shown);
    unsubscribe();
    expect(taking).toEqual(taken);
  });

  // The settle of the old session's reports is awaited: a panel that went away meanwhile, or whose
  // worker is no longer the current one, drops the hand-over.
  it.each([
    { name: 'the panel went away', leave: (view: ReturnType<typeof setup>['view']) => view.unmount() },
    { name: 'the user moved to another worker', leave: () => switchTo(gemini.id) },
  ])('on worker-session-updated while the settle waits and $name: the hand-over is dropped', async ({ leave }) => {
    const { view } = setup({ files: new MemoryFiles(HOME, WS) });
    await waitFor(() => expect(statusOf(claude.id)).toBe('available'));
    let release!: () => void;
    const settle = vi.spyOn(ReviewController.prototype, 'settle').mockImplementation(() => new Promise<void>((r) => (release = r)));
    const taken: (string | undefined)[] = [];
    const unsubscribe = useSessionStore.subscribe((s) => taken.push(s.activeSession?.id));
    act(() =>
      appEvents.emit('worker-session-updated', {
        workerId: claude.id,
        sessionId: 'git-1',
        agentId: 'claude-code',
        session: { id: 'git-1', agentId: 'claude-code', status: 'running', instanceId: 'inst-9' },
      }),
    );
    await waitFor(() => expect(settle).toHaveBeenCalled());
    leave(view);
    await act(async () => release());
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    unsubscribe();
    settle.mockRestore();
    expect(taken).not.toContain('git-1');
  });

  it('stops the watchers of its session when it goes away, and only those', async () => {
    const { fake, view } = setup();
    await waitFor(() => expect(sessionOf(claude.id)).toBe('s1'));
    await fileWatcherService.startWatching('s1', '/home/ada/project');
    await fileWatcherService.startWatching('elsewhere', '/home/ada/other');
    view.unmount();
    await waitFor(() => expect(fake.callsOf('stop_file_watcher')).toEqual([{ sessionId: 's1' }]));
    expect(fake.callsOf('stop_file_watchers')).toEqual([{ sessionId: 's1' }]);
    expect(fileWatcherService.activeWatchers.has('elsewhere')).toBe(true);
    await fileWatcherService.stopWatching('elsewhere');
  });
  it.each([
    { name: 'once they run', fails: false },
    { name: 'also when they fail to start', fails: true },
  ])('offers the session only after its change tracking has started, $name', async ({ fails }) => {
    const { fake } = setup();
    let release!: () => void;
    fake.handlers.start_file_watchers = () =>
      new Promise((resolve, reject) => (release = () => (fails ? reject('Workspace path does not exist') : resolve(null))));
    await waitFor(() => expect(fake.callsOf('start_file_watchers')).toHaveLength(1));
    expect(fake.callsOf('start_file_watchers')[0]).toMatchObject({ sessionId: 's1', workspacePath: '/home/ada/project' });
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    expect(statusOf(claude.id)).not.toBe('available');
    await act(async () => release());
    await waitFor(() => expect(statusOf(claude.id)).toBe('available'));
    expect(sessionOf(claude.id)).toBe('s1');
  });
  it('a project opened while the session is made gets a session of its own on the same instance', async () => {
    const { fake, held } = setup({ holdStarts: true });
    await waitFor(() => expect(held).toHaveLength(1));
    // The user opens another project before the agent has answered for the first folder.
    act(() => useWorkspaceStore.setState({ currentWorkspace: '/home/ada/other', hasSwitchedWorkspace: 1 }));
    await act(async () => held.shift()!());
    await waitFor(() => expect(held).toHaveLength(1));
    await act(async () => held.shift()!());
    await waitFor(() => expect(statusOf(claude.id)).toBe('available'));
    expect(fake.callsOf('service_new_session').map((c) => [c.projectPath, c.agentInstanceId])).toEqual([
      ['/home/ada/project', 'inst-1'],
      ['/home/ada/other', 'inst-1'],
    ]);
    expect(sessionOf(claude.id)).toBe('s2');
    expect(fake.callsOf('start_file_watchers').map((c) => [c.sessionId, c.workspacePath])).toEqual([
      ['s1', '/home/ada/project'],
      ['s2', '/home/ada/other'],
    ]);
    expect(fake.callsOf('stop_file_watchers').map((c) => c.sessionId)).toContain('s1');
    expect(fake.callsOf('service_cancel').map((c) => c.sessionId)).toContain('s1');
    expect(fake.callsOf('service_destroy_instance')).toHaveLength(0);
    expect(useWorkerSessionMappingStore.getState().mappings.map((m: { sessionId: string }) => m.sessionId)).not.toContain('s1');
  });
});
