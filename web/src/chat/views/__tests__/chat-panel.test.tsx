// The chat panel against a stand-in of the desktop program: a session starts for the current
// worker, a prompt streams back as Markdown, a permission card answers the agent, Stop ends the
// turn and its open questions, the mode selector switches the agent's mode, and the plan above the
// composer fades out after the turn.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { installFakeNative, type FakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';
import { useWorkerStore, type WorkerRecord } from '../../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../../shell/stores/workspace-store';
import { usePermissionStore } from '../../permissions/permission-store';
import { useAgentStore } from '../../../shell/stores/agent-store';
import type { ChatPanelHandle } from '../../../shell/workspace/slots';
import { ChatPanel } from '../ChatPanel';
import { currentRehypePlugins } from '../Markdown';
import { registerMcp } from '../../../settings/mcp/session-link';
import { useMcpStore } from '../../../settings/mcp/mcp-store';
import { readStoredConfigSet } from '../../../settings/mcp/mcp-config';

afterEach(cleanup);

const worker: WorkerRecord = { id: 'claude-code-default', agent: ClaudeCodeAgent, removable: false };
const MODES = [
  { id: 'default', name: 'Default', description: 'Ask first' },
  { id: 'plan', name: 'Plan', description: 'Plan only' },
];

interface Turn {
  resolve: () => void;
  reject: (e: unknown) => void;
}

let handle: ChatPanelHandle | null = null;

function setup() {
  const fake = installFakeNative();
  const turns: Turn[] = [];
  let modeId = 'default';
  fake.handlers.service_initialize_agent = () => ({ protocolVersion: 1, _meta: { 'quarn/agentInstanceId': 'inst-1' } });
  let sessions = 0;
  fake.handlers.service_new_session = () => ({
    sessionId: `s${++sessions}`,
    modes: { currentModeId: 'default', availableModes: MODES },
  });
  fake.handlers.start_file_watchers = () => null;
  fake.handlers.stop_file_watchers = () => null;
  fake.handlers.service_prompt = () => new Promise<void>((resolve, reject) => turns.push({ resolve, reject }));
  fake.handlers.service_cancel = () => null;
  fake.handlers.agent_permission_respond = () => null;
  fake.handlers.service_set_session_mode = (args) => void (modeId = args.modeId as string);
  fake.handlers.service_get_session_modes = () => ({ currentModeId: modeId, availableModes: MODES });
  usePermissionStore.getState().clearAll();
  useWorkspaceStore.setState({ currentWorkspace: '/home/ada/project', hasSwitchedWorkspace: 1 });
  useWorkerStore.setState({ workers: [{ ...worker }], currentWorkerId: worker.id });
  useAgentStore.setState({ agents: [ClaudeCodeAgent] });
  // The settings' MCP catalogue: one enabled server and one switched off.
  registerMcp();
  useMcpStore.setState({
    config: readStoredConfigSet({ mcp: { mcpServers: { memory: { command: 'npx', args: ['@modelcontextprotocol/server-memory'] }, off: { command: 'x' } } } }).config,
    enabledStates: { 'mcp-memory': true },
  });
  render(<ChatPanel worker={worker} visible bindHandle={(h) => (handle = h)} onFirstMessage={() => {}} />);
  return { fake, turns };
}

const update = (fake: FakeNative, sessionId: string, u: Record<string, unknown>) =>
  act(() => fake.emit('agent-session-update', { agentId: 'claude-code', response: { sessionId, update: u } }));

const status = () => screen.getByTestId('session-status');

async function started(fake: FakeNative) {
  await waitFor(() => expect(status().dataset.status).toBe('available'));
  expect(status().dataset.sessionId).toBe('s1');
  expect(fake.callsOf('service_new_session')[0]).toEqual({
    agentInstanceId: 'inst-1',
    agentId: 'claude-code',
    projectPath: '/home/ada/project',
    mcpServers: [
      { name: 'quarn_internal_tool', type: 'http', url: 'http://127.0.0.1:8765/mcp', headers: [] },
      { name: 'memory', command: 'npx', args: ['@modelcontextprotocol/server-memory'], env: [] },
    ],
  });
}

async function send(text: string) {
  const box = screen.getByTestId('composer-input');
  fireEvent.change(box, { target: { value: text } });
  fireEvent.keyDown(box, { key: 'Enter' });
  await waitFor(() => expect(screen.getByTestId('stop-button')).toBeTruthy());
}

const permission = (fake: FakeNative, toolCallId: string) =>
  act(() =>
    fake.emit('agent-permission-request', {
      agentId: 'claude-code',
      sessionId: 's1',
      toolCallId,
      toolCall: { toolCallId },
      options: [
        { optionId: 'allow', name: 'Allow', kind: 'allow_once' },
        { optionId: 'reject', name: 'Reject', kind: 'reject_once' },
      ],
    }),
  );

describe('ChatPanel', () => {
  // First in the file: nothing before it has needed math or highlighting.
  it('loads math and highlighting a while after it shows, before any text needs them', async () => {
    setup();
    expect(currentRehypePlugins()).toHaveLength(0);
    await waitFor(() => expect(currentRehypePlugins()).toHaveLength(2), { timeout: 10_000 });
  });

  it('streams a reply as Markdown and never renders the agent’s HTML', async () => {
    const { fake, turns } = setup();
    await started(fake);
    await send('hello');
    expect(fake.callsOf('service_prompt')[0]).toEqual({ agentInstanceId: 'inst-1', sessionId: 's1', prompt: [{ type: 'text', text: 'hello' }] });
    expect(status().dataset.status).toBe('streaming');
    for (const piece of ['Here is **bo', 'ld** text', ' <img src=x onerror="alert(1)"> and\n\n', '- one\n- two'])
      update(fake, 's1', { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: piece } });
    // Another session's update is not this panel's.
    update(fake, 'other', { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'FOREIGN' } });
    const reply = await waitFor(() => {
      const m = screen.getAllByTestId('message').find((e) => e.dataset.role === 'assistant');
      expect(m?.querySelector('strong')?.textContent).toBe('bold');
      return m!;
    });
    expect(reply.querySelectorAll('li')).toHaveLength(2);
    expect(reply.querySelector('img')).toBeNull();
    expect(document.body.textContent).not.toContain('FOREIGN');
    const user = screen.getAllByTestId('message').find((e) => e.dataset.role === 'user')!;
    expect(within(user).getByTestId('markdown').textContent).toBe('hello');
    await act(async () => turns[0].resolve());
    await waitFor(() => expect(status().dataset.status).toBe('available'));
    expect(screen.getByTestId('send-button')).toBeTruthy();
  });

  it('answers a permission card, offers a re-sent request again, and shows content that comes later', async () => {
    const { fake, turns } = setup();
    await started(fake);
    await send('edit it');
    update(fake, 's1', { sessionUpdate: 'tool_call', toolCallId: 't1', title: 'Run ls', kind: 'execute', status: 'pending', rawInput: {} });
    permission(fake, 't1');
    const card = await screen.findByTestId('permission-card');
    expect(screen.getByTestId('tool-call').dataset.status).toBe('waiting_for_confirmation');
    const allow = within(card).getAllByTestId('permission-option').find((b) => b.dataset.optionId === 'allow')!;
    await act(async () => fireEvent.click(allow));
    expect(fake.callsOf('agent_permission_respond')).toEqual([{ agentId: 'claude-code', sessionId: 's1', toolCallId: 't1', optionId: 'allow' }]);
    await waitFor(() => expect(screen.queryByTestId('permission-card')).toBeNull());
    // The agent asks again for the same call: the question can be answered again.
    permission(fake, 't1');
    await screen.findByTestId('permission-card');
    await act(async () => fireEvent.click(screen.getAllByTestId('permission-option')[1]));
    expect(fake.callsOf('agent_permission_respond')[1]).toMatchObject({ toolCallId: 't1', optionId: 'reject' });
    update(fake, 's1', {
      sessionUpdate: 'tool_call_update',
      toolCallId: 't1',
      status: 'completed',
      rawInput: { command: 'ls -la' },
      content: [{ type: 'content', content: { type: 'text', text: 'a.txt\nb.txt' } }],
    });
    await waitFor(() => expect(screen.getByTestId('tool-call').dataset.status).toBe('completed'));
    const summary = screen.getByTestId('tool-call').querySelector('.tool-call-summary') as HTMLElement;
    expect(summary.textContent).toContain('ls -la');
    await act(async () => fireEvent.click(summary));
    await waitFor(() => expect(screen.getByTestId('tool-call').textContent).toContain('b.txt'));
    await act(async () => turns[0].resolve());
  });

  it('Stop cancels the turn at the agent, closes its open question and shows the stopped round', async () => {
    const { fake, turns } = setup();
    await started(fake);
    await send('go');
    update(fake, 's1', { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'Working on it' } });
    update(fake, 's1', { sessionUpdate: 'tool_call', toolCallId: 't2', title: 'Write', kind: 'edit', status: 'pending' });
    permission(fake, 't2');
    await screen.findByTestId('permission-card');
    await act(async () => fireEvent.click(screen.getByTestId('stop-button')));
    expect(fake.callsOf('service_cancel')).toEqual([{ agentInstanceId: 'inst-1', sessionId: 's1' }]);
    expect(screen.queryByTestId('permission-card')).toBeNull();
    expect(usePermissionStore.getState().permissions.t2.isOpen).toBe(false);
    expect(screen.getByTestId('tool-call').dataset.status).toBe('cancelled');
    expect(screen.getByTestId('conversation-stopped')).toBeTruthy();
    // What the agent still says for the stopped turn is not shown.
    update(fake, 's1', { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: ' LATE' } });
    await act(async () => turns[0].resolve());
    await new Promise((r) => setTimeout(r, 80));
    expect(document.body.textContent).not.toContain('LATE');
    expect(status().dataset.status).toBe('available');
  });

  it('Rerun sends the stopped round\'s message again, without what waits in the composer\'s strip', async () => {
    const { fake, turns } = setup();
    await started(fake);
    await send('go');
    await act(async () => fireEvent.click(screen.getByTestId('stop-button')));
    await act(async () => turns[0].resolve());
    await waitFor(() => expect(status().dataset.status).toBe('available'));
    act(() => fake.emit('drag-drop', { paths: ['/home/ada/project/shot.png'] }));
    await waitFor(() => expect(screen.getAllByTestId('attachment')).toHaveLength(1));
    await act(async () => fireEvent.click(screen.getByTestId('rerun-button')));
    await waitFor(() => expect(fake.callsOf('service_prompt')).toHaveLength(2));
    expect(fake.callsOf('service_prompt')[1].prompt).toEqual([{ type: 'text', text: 'go' }]);
    await act(async () => turns[1].resolve());
  });

  it('switches the mode from the selector and follows modes the agent reports', async () => {
    const { fake } = setup();
    await started(fake);
    const selector = () => screen.getByTestId('mode-selector');
    expect(selector().dataset.modeId).toBe('default');
    fireEvent.click(selector());
    const plan = screen.getAllByTestId('mode-option').find((o) => o.dataset.modeId === 'plan')!;
    await act(async () => fireEvent.click(plan));
    expect(fake.callsOf('service_set_session_mode')).toEqual([{ sessionId: 's1', modeId: 'plan' }]);
    expect(selector().dataset.modeId).toBe('plan');
    for (const id of ['default', 'plan', 'default']) {
      fake.handlers.service_get_session_modes = () => ({ currentModeId: id, availableModes: MODES });
      update(fake, 's1', { sessionUpdate: 'current_mode_update', currentModeId: id });
      await waitFor(() => expect(selector().dataset.modeId).toBe(id));
    }
    expect(selector().textContent).toContain('Default');
  });

  it('New Chat and a new project folder start empty sessions on the same instance', async () => {
    const { fake, turns } = setup();
    await started(fake);
    await send('first');
    await act(async () => handle!.cancelAndCreateSession!());
    expect(fake.callsOf('service_cancel')).toEqual([{ agentInstanceId: 'inst-1', sessionId: 's1' }]);
    await waitFor(() => expect(status().dataset.sessionId).toBe('s2'));
    expect(status().dataset.status).toBe('available');
    expect(screen.queryAllByTestId('message')).toHaveLength(0);
    await act(async () => turns[0].resolve());
    await act(async () => {
      useWorkspaceStore.setState({ currentWorkspace: '/home/ada/other' });
      await new Promise((r) => setTimeout(r, 100));
    });
    await waitFor(() => expect(status().dataset.sessionId).toBe('s3'));
    expect(fake.callsOf('service_initialize_agent')).toHaveLength(1);
    expect(fake.callsOf('service_new_session').map((a) => [a.agentInstanceId, a.projectPath])).toEqual([
      ['inst-1', '/home/ada/project'],
      ['inst-1', '/home/ada/project'],
      ['inst-1', '/home/ada/other'],
    ]);
  });

  it("the plan above the composer stays while it fades out after the turn's end, then goes", async () => {
    const { fake, turns } = setup();
    await started(fake);
    await send('plan it');
    update(fake, 's1', {
      sessionUpdate: 'plan',
      entries: [
        { content: 'read', priority: 'high', status: 'completed' },
        { content: 'write', priority: 'high', status: 'in_progress' },
      ],
    });
    const panel = () => screen.queryByTestId('plan-panel');
    await waitFor(() => expect(panel()?.textContent).toContain('write'));
    expect(panel()?.dataset.fading).toBeUndefined();
    vi.useFakeTimers();
    try {
      await act(async () => turns[0].resolve());
      expect(status().dataset.status).toBe('available');
      // Hidden with the turn, it still shows the plan it showed.
      expect(panel()?.dataset.fading).toBe('true');
      expect(panel()?.textContent).toContain('write');
      act(() => vi.advanceTimersByTime(299));
      expect(panel()).toBeTruthy();
      act(() => vi.advanceTimersByTime(1));
      expect(panel()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  // The agent's last updates and the answer to the prompt come in one task (the model proxy hands
  // the agent a reply whole, at its end): the list is grouped as it was before the end of the turn
  // closed the running step, not only as it is after.
  it('a turn whose last updates come with its end keeps its tool call under the step it served and shows its answer', async () => {
    const { fake, turns } = setup();
    await started(fake);
    await send('plan it');
    await act(async () => {
      for (const u of [
        {
          sessionUpdate: 'plan',
          entries: [
            { content: 'Read the notes', status: 'completed' },
            { content: 'Check the result', status: 'in_progress' },
            { content: 'Write it up', status: 'pending' },
          ],
        },
        { sessionUpdate: 'tool_call', toolCallId: 'r1', title: 'Read', kind: 'read', status: 'pending' },
        { sessionUpdate: 'tool_call_update', toolCallId: 'r1', status: 'completed' },
        { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'The notes hold **one** line.' } },
      ])
        fake.emit('agent-session-update', { agentId: 'claude-code', response: { sessionId: 's1', update: u } });
      turns[0].resolve();
    });
    await waitFor(() => expect(status().dataset.status).toBe('available'));
    const cards = screen.getAllByTestId('tool-group').map((c) => `${c.querySelector('.tool-group-title')?.textContent}: ${c.dataset.status}`);
    expect(cards).toEqual(['Check the result: completed']);
    const answer = screen.getAllByTestId('message').find((e) => e.dataset.role === 'assistant');
    expect(answer?.querySelector('strong')?.textContent).toBe('one');
  });

  it('a prompt refused for want of sign-in says so in the conversation', async () => {
    const { fake, turns } = setup();
    await started(fake);
    await send('hi');
    await act(async () => turns[0].reject('Authentication required'));
    await waitFor(() => expect(status().dataset.status).toBe('auth_required'));
    const reply = screen.getAllByTestId('message').find((e) => e.dataset.role === 'assistant')!;
    expect(reply.textContent).toBe('Authentication required');
  });

  it('a failed start that reads as an authentication error leaves the worker needing sign-in', async () => {
    const fake = installFakeNative();
    fake.handlers.service_initialize_agent = () => {
      throw 'Agent failed: 401 Unauthorized';
    };
    useWorkspaceStore.setState({ currentWorkspace: '/home/ada/project', hasSwitchedWorkspace: 1 });
    useWorkerStore.setState({ workers: [{ ...worker }], currentWorkerId: worker.id });
    render(<ChatPanel worker={worker} visible bindHandle={() => {}} onFirstMessage={() => {}} />);
    await waitFor(() => expect(status().dataset.status).toBe('auth_required'));
    expect(screen.getByTestId('sign-in-widget')).toBeTruthy();
  });
});
