// The chat panel where it used to go wrong: a hidden panel's Claude session landing in the worker
// on screen, an empty Enter that ended the welcome view and undid a Stop, a failed start that
// showed "Loading..." for ever, the sign-in error's instance, the group card that did not follow
// the permission store, the window title and the suggestion icons.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { installFakeNative, type FakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent, CodexAgent } from '../../../shell/agents/agents';
import { useAgentStore } from '../../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../../shell/stores/workspace-store';
import { useWindowTitle } from '../../../shell/app/window-title';
import { setEmojiMeasureForTests } from '../../../shell/workspace/emoji-probe';
import { StarterSuggestions } from '../../../shell/workspace/StarterSuggestions';
import { usePermissionStore } from '../../permissions/permission-store';
import { useWorkerSessionMappingStore } from '../../session/worker-session-mapping';
import { signInInstanceId } from '../../model/text';
import type { ToolCallEntry } from '../../model/types';
import { ChatPanel } from '../ChatPanel';
import { ToolCallGroupCard } from '../ToolCalls';

afterEach(cleanup);

const claudeA: WorkerRecord = { id: 'claude-a', agent: ClaudeCodeAgent, removable: true };
const claudeB: WorkerRecord = { id: 'claude-b', agent: ClaudeCodeAgent, removable: true };

interface Turn {
  resolve: () => void;
}

// A stand-in program whose instances and sessions are numbered as they are made.
function program(): { fake: FakeNative; turns: Turn[] } {
  const fake = installFakeNative();
  const turns: Turn[] = [];
  let instances = 0;
  let sessions = 0;
  fake.handlers.service_initialize_agent = () => ({ protocolVersion: 1, _meta: { 'quarn/agentInstanceId': `inst-${++instances}` } });
  fake.handlers.service_new_session = () => ({ sessionId: `s${++sessions}` });
  fake.handlers.start_file_watchers = () => null;
  fake.handlers.stop_file_watchers = () => null;
  fake.handlers.service_cancel = () => null;
  fake.handlers.service_prompt = () => new Promise<void>((resolve) => turns.push({ resolve }));
  usePermissionStore.getState().clearAll();
  useWorkerSessionMappingStore.setState({ mappings: [] });
  useWorkspaceStore.setState({ currentWorkspace: '/home/ada/project', workspaceName: 'project', hasSwitchedWorkspace: 1 });
  useAgentStore.setState({ agents: [ClaudeCodeAgent, CodexAgent] });
  return { fake, turns };
}

const panelOf = (workerId: string) => document.querySelector(`[data-testid="chat-panel"][data-worker-id="${workerId}"]`) as HTMLElement;
const statusOf = (workerId: string) => within(panelOf(workerId)).getByTestId('session-status');
const worker = (id: string) => useWorkerStore.getState().workers.find((w) => w.id === id)!;

describe('chat panel repairs', () => {
  it('a hidden Claude panel gives its Claude session to its own worker, not to the one on screen', async () => {
    const { fake } = program();
    useWorkerStore.setState({ workers: [{ ...claudeA }, { ...claudeB }], currentWorkerId: claudeB.id });
    render(
      <>
        <ChatPanel worker={claudeA} visible={false} bindHandle={() => {}} onFirstMessage={() => {}} />
        <ChatPanel worker={claudeB} visible bindHandle={() => {}} onFirstMessage={() => {}} />
      </>,
    );
    await waitFor(() => expect(statusOf(claudeB.id).dataset.sessionId).toBe('s1'));
    // The user turns to worker A; B's panel stays mounted, hidden.
    act(() => {
      useWorkerStore.setState({ currentWorkerId: claudeA.id });
    });
    await waitFor(() => expect(statusOf(claudeA.id).dataset.sessionId).toBe('s2'));
    const aBefore = worker(claudeA.id).session!;
    expect(aBefore.instanceId).toBe('inst-2');
    // Claude Code announces its own id for B's session, by event and by session update.
    act(() => fake.emit('claude-session-init', { sessionId: 's1', claudeSessionId: 'claude-of-b' }));
    act(() =>
      fake.emit('agent-session-update', {
        agentId: 'claude-code',
        response: { sessionId: 's1', update: { sessionUpdate: 'system_init', claudeSessionId: 'claude-of-b' } },
      }),
    );
    await waitFor(() => expect(worker(claudeB.id).session?.claudeSessionId).toBe('claude-of-b'));
    expect(worker(claudeB.id).session).toMatchObject({ id: 's1', instanceId: 'inst-1', sourceFilePath: 'claude-of-b.jsonl' });
    // Worker A keeps its own session, so removing A would end A's instance and nothing else.
    expect(worker(claudeA.id).session).toEqual(aBefore);
    // Each session id (the protocol's, which names the adapter's transcript, and the one Claude Code
    // announced) belongs to the worker whose panel holds it, and to no other.
    const owners = useWorkerSessionMappingStore.getState();
    expect(owners.getOwner('claude-of-b')).toBe(claudeB.id);
    expect(owners.getOwner('s1')).toBe(claudeB.id);
    expect(owners.getOwner('s2')).toBe(claudeA.id);
    expect(owners.mappings).toHaveLength(3);
  });

  it('a start overtaken by another worker on screen maps its session to nobody else, and ends it', async () => {
    const { fake } = program();
    const codex: WorkerRecord = { id: 'codex-1', agent: CodexAgent, removable: true };
    let answer: (v: unknown) => void = () => {};
    fake.handlers.service_new_session = () => new Promise((r) => (answer = r));
    useWorkerStore.setState({ workers: [{ ...codex }, { ...claudeA }], currentWorkerId: codex.id });
    render(<ChatPanel worker={codex} visible bindHandle={() => {}} onFirstMessage={() => {}} />);
    await waitFor(() => expect(fake.calls.map((c) => c.command)).toContain('service_new_session'));
    act(() => {
      useWorkerStore.setState({ currentWorkerId: claudeA.id });
    });
    await act(async () => answer({ sessionId: 'codex-s' }));
    // The panel drops the start (its worker is no longer current): the session is no worker's.
    expect(useWorkerSessionMappingStore.getState().getOwner('codex-s')).toBeUndefined();
    await waitFor(() => expect(fake.callsOf('service_destroy_instance')).toHaveLength(1));
  });

  it('an empty Enter keeps the welcome view and leaves a stopped turn stopped', async () => {
    const { fake, turns } = program();
    const firstMessage = vi.fn();
    useWorkerStore.setState({ workers: [{ ...claudeA }], currentWorkerId: claudeA.id });
    render(<ChatPanel worker={claudeA} visible bindHandle={() => {}} onFirstMessage={firstMessage} />);
    await waitFor(() => expect(statusOf(claudeA.id).dataset.status).toBe('available'));
    const box = screen.getByTestId('composer-input');
    for (const text of ['', '   ', '\n']) {
      fireEvent.change(box, { target: { value: text } });
      fireEvent.keyDown(box, { key: 'Enter' });
    }
    await act(async () => {});
    expect(firstMessage).not.toHaveBeenCalled();
    expect(fake.callsOf('service_prompt')).toHaveLength(0);
    expect(statusOf(claudeA.id).dataset.status).toBe('available');

    fireEvent.change(box, { target: { value: 'go' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(screen.getByTestId('stop-button')).toBeTruthy());
    expect(firstMessage).toHaveBeenCalledTimes(1);
    await act(async () => fireEvent.click(screen.getByTestId('stop-button')));
    await act(async () => turns[0].resolve());
    // An empty Enter after Stop, then the agent's late words for the stopped turn: still not shown.
    fireEvent.change(box, { target: { value: '' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    act(() =>
      fake.emit('agent-session-update', {
        agentId: 'claude-code',
        response: { sessionId: 's1', update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'LATE WORDS' } } },
      }),
    );
    await new Promise((r) => setTimeout(r, 80));
    expect(document.body.textContent).not.toContain('LATE WORDS');
    expect(firstMessage).toHaveBeenCalledTimes(1);
  });

  it('a failed start shows its error and a retry, with nothing spinning, and the retry starts the session', async () => {
    const { fake } = program();
    let fail = true;
    fake.handlers.service_initialize_agent = () => {
      if (fail) throw 'quarn/initialize timed out';
      return { protocolVersion: 1, _meta: { 'quarn/agentInstanceId': 'inst-9' } };
    };
    useWorkerStore.setState({ workers: [{ ...claudeA }], currentWorkerId: claudeA.id });
    render(<ChatPanel worker={claudeA} visible bindHandle={() => {}} onFirstMessage={() => {}} />);
    const failed = await screen.findByTestId('start-failed');
    expect(within(failed).getByTestId('start-error').textContent).toBe('quarn/initialize timed out');
    expect(statusOf(claudeA.id).dataset.status).toBe('unavailable');
    expect(screen.queryByTestId('composer-loading')).toBeNull();
    expect(panelOf(claudeA.id).querySelector('.spin')).toBeNull();
    fail = false;
    await act(async () => fireEvent.click(screen.getByTestId('start-retry')));
    await waitFor(() => expect(statusOf(claudeA.id).dataset.status).toBe('available'));
    expect(statusOf(claudeA.id).dataset.sessionId).toBe('s1');
    expect(screen.queryByTestId('start-failed')).toBeNull();
    expect(screen.getByTestId('send-button')).toBeTruthy();
  });

  it('the instance a sign-in error names under "agent_instance_id" is the one the next session uses', async () => {
    const { fake } = program();
    const data = { agent_id: 'codex', agent_instance_id: 'inst-waiting', details: 'Agent requires OAuth authentication', oauth_url: 'https://auth.invalid/x' };
    fake.handlers.service_initialize_agent = () => {
      throw `Authentication required: ${JSON.stringify(data, null, 2)}`;
    };
    const codex: WorkerRecord = { id: 'codex-1', agent: CodexAgent, removable: true };
    useWorkerStore.setState({ workers: [{ ...codex }], currentWorkerId: codex.id });
    let handle: { cancelAndCreateSession?: () => Promise<void> } | null = null;
    render(<ChatPanel worker={codex} visible bindHandle={(h) => (handle = h)} onFirstMessage={() => {}} />);
    await waitFor(() => expect(statusOf(codex.id).dataset.status).toBe('auth_required'));
    // Signed in now: the next start makes its session on the waiting instance, no second one.
    await act(async () => handle!.cancelAndCreateSession!());
    await waitFor(() => expect(statusOf(codex.id).dataset.status).toBe('available'));
    expect(fake.callsOf('service_initialize_agent')).toHaveLength(1);
    expect(fake.callsOf('service_new_session')[0]).toMatchObject({ agentInstanceId: 'inst-waiting', agentId: 'codex' });
  });

  it.each([
    ['the instance under its own key', 'Authentication required: {\n  "agent_id": "codex",\n  "agent_instance_id": "i-1"\n}', 'i-1'],
    ['the agent name alone, which is no instance', 'Authentication required: {"agent_id": "codex"}', undefined],
    ['another failure', 'quarn/initialize timed out: {"agent_instance_id": "i-2"}', undefined],
    ['data that is not JSON', 'Authentication required: {oops', undefined],
    ['no data', 'Authentication required', undefined],
  ])('a sign-in error with %s names %s', (_name, text, id) => {
    expect(signInInstanceId(text)).toBe(id);
    expect(signInInstanceId(new Error(text))).toBe(id);
  });
});

describe('views that follow their stores', () => {
  it('a group card shows a step waiting once the permission store opens its question, and no longer once answered', () => {
    usePermissionStore.getState().clearAll();
    const step: ToolCallEntry = {
      type: 'tool_call',
      id: 't1',
      timestamp: 1,
      data: { id: 't1', toolCallId: 't1', kind: 'execute', title: 'Run', status: 'completed', content: [], permissionOptions: [] },
    };
    render(<ToolCallGroupCard steps={[step]} messages={[]} plan={null} shouldCollapse={false} />);
    const card = screen.getByTestId('tool-group');
    expect(card.dataset.status).toBe('completed');
    act(() => {
      usePermissionStore.getState().addPermission('t1', [{ id: '', optionId: 'ok', name: 'Allow', kind: 'allow_once' }]);
    });
    expect(card.dataset.status).toBe('in_progress');
    act(() => {
      usePermissionStore.getState().closePermission('t1');
    });
    expect(card.dataset.status).toBe('completed');
  });

  it('the window is named after the open project and the program', async () => {
    const fake = installFakeNative();
    fake.handlers['plugin:window|set_title'] = () => null;
    useWorkspaceStore.setState({ workspaceName: '' });
    function Titled() {
      useWindowTitle();
      return null;
    }
    render(<Titled />);
    act(() => {
      useWorkspaceStore.setState({ workspaceName: 'demo' });
    });
    await act(async () => {});
    expect(fake.callsOf('plugin:window|set_title')).toEqual([{ value: 'Quarn' }, { value: 'demo - Quarn' }]);
    expect(document.title).toBe('demo - Quarn');
  });

  it('on a desktop without an emoji font the suggestion cards draw their icons as shipped SVG, not as emoji', () => {
    // Every emoji measures as wide as a character no font holds.
    setEmojiMeasureForTests(() => 10);
    try {
      render(<StarterSuggestions onSubmit={() => {}} />);
      const cards = document.querySelectorAll('.suggestion');
      expect(cards).toHaveLength(3);
      for (const card of cards) {
        expect(card.querySelector('svg')).toBeTruthy();
        expect(card.textContent).not.toMatch(/\p{Extended_Pictographic}/u);
      }
    } finally {
      setEmojiMeasureForTests(undefined);
    }
  });
});
