// A stored session loaded, left for a new chat and loaded again: the second replay repeats the
// plan and the command list the page took in the first time, and must end and show like the first.
import { installFakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';

const SESSION = 'stored-1';

const replay = [
  { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: 'make a plan' } },
  { sessionUpdate: 'plan', entries: [{ content: 'first step', priority: 'high', status: 'completed' }] },
  { sessionUpdate: 'tool_call', toolCallId: 't1', title: 'Read a file', kind: 'read', status: 'pending' },
  { sessionUpdate: 'tool_call_update', toolCallId: 't1', status: 'completed' },
  { sessionUpdate: 'tool_call', toolCallId: 't2', title: 'Run a command', kind: 'execute', status: 'in_progress' },
  { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'done' } },
  { sessionUpdate: 'available_commands_update', availableCommands: [{ name: 'review', description: 'Review' }] },
];

async function setup() {
  installFakeNative();
  vi.resetModules();
  const { useWorkerStore } = await import('../../../shell/stores/worker-store');
  const { ChatController } = await import('../chat-controller');
  useWorkerStore.setState({ workers: [{ id: 'w', agent: ClaudeCodeAgent, removable: false }], currentWorkerId: 'w' });
  const frames: (() => void)[] = [];
  const c = new ChatController('w', { schedule: (flush) => frames.push(flush) });
  const flush = () => {
    for (const f of frames.splice(0)) f();
  };
  const load = async () => {
    c.prepareHistorySession({ sessionId: SESSION, agentId: 'claude-code', agentInstanceId: 'inst-1', sourceFilePath: `${SESSION}.jsonl` });
    for (const u of replay) c.onSessionUpdate({ agentId: 'claude-code', response: { sessionId: SESSION, update: u } } as never);
    flush();
    // The end of the replay is applied in the next microtask.
    await Promise.resolve();
    flush();
  };
  return { c, load };
}

function shown(c: { getSnapshot(): { entries: readonly { type: string; data?: unknown }[] }; model: { historyMode: boolean; availableCommands: unknown[] } }) {
  const entries = c.getSnapshot().entries;
  return {
    kinds: entries.map((e) => e.type),
    tools: entries.filter((e) => e.type === 'tool_call').map((e) => (e.data as { status: string }).status),
    plan: entries.filter((e) => e.type === 'plan').map((e) => (e.data as { entries: { status: string }[] }).entries.map((x) => x.status)),
    history: c.model.historyMode,
    commands: c.model.availableCommands.length,
  };
}

describe('loading the same stored session twice', () => {
  it('ends both replays and shows the plan, the tool calls and the commands each time', async () => {
    const { c, load } = await setup();
    await load();
    const first = shown(c);
    expect(first).toEqual({
      kinds: ['user_message', 'plan', 'tool_call', 'tool_call', 'assistant_message', 'conversation_stopped'],
      tools: ['completed', 'cancelled'],
      plan: [['completed']],
      history: false,
      commands: 1,
    });
    // New Chat in between leaves the panel on another session; no prompt is sent.
    c.lifecycle.setSession({ id: 'fresh', agentId: 'claude-code', instanceId: 'inst-1', status: 'running' });
    c.model.reset('fresh');
    await load();
    expect(shown(c)).toEqual(first);
  });
});
