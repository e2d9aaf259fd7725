// A stored session's replay floods the panel with updates: its list is published when the replay
// ends, when the updates pause, or when the flood has gone on for long, not once per frame. A
// conversation going on still publishes every frame.
import { installFakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';
import { REPLAY_HOLD_MS, REPLAY_QUIET_MS } from '../turn-runner';

const SESSION = 'stored-1';

async function setup({ history }: { history: boolean }) {
  installFakeNative();
  vi.resetModules();
  const { useWorkerStore } = await import('../../../shell/stores/worker-store');
  const { ChatController } = await import('../chat-controller');
  useWorkerStore.setState({ workers: [{ id: 'w', agent: ClaudeCodeAgent, removable: false }], currentWorkerId: 'w' });
  let clock = 1000;
  vi.spyOn(performance, 'now').mockImplementation(() => clock);
  const frames: (() => void)[] = [];
  const c = new ChatController('w', { schedule: (flush) => frames.push(flush) });
  if (history) c.prepareHistorySession({ sessionId: SESSION, agentId: 'claude-code', agentInstanceId: 'inst-1' });
  else {
    c.lifecycle.setSession({ id: SESSION, agentId: 'claude-code', instanceId: 'inst-1', status: 'running' });
    c.model.reset(SESSION);
  }
  let n = 0;
  const update = (u: Record<string, unknown>) =>
    c.onSessionUpdate({ agentId: 'claude-code', response: { sessionId: SESSION, update: u } } as never);
  return {
    c,
    // One frame `ms` after the last: the updates given arrive before it, then its flush runs.
    frame(ms: number, arrivals: ('message' | 'agent' | 'commands')[] = []) {
      for (const a of arrivals)
        update(
          a === 'commands'
            ? { sessionUpdate: 'available_commands_update', availableCommands: [] }
            : a === 'agent'
              ? { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: `a${n++}` } }
              : { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: `q${n++}` } },
        );
      clock += ms;
      const due = frames.splice(0);
      for (const flush of due) flush();
    },
    shown: () => c.getSnapshot().entries.length,
    lastText: () => {
      const last = c.getSnapshot().entries.at(-1);
      return last?.type === 'assistant_message' ? last.chunks.map((k) => k.content).join('') : '';
    },
  };
}

afterEach(() => vi.restoreAllMocks());

describe('publishing a replayed session', () => {
  it.each([
    // [case, frames of [ms since the last frame, updates before it], entries shown after each frame]
    ['the end of the replay shows it at once', [[16, 3], [16, 3], [16, 'end']], [0, 0, 6]],
    [
      'a pause in the updates shows what came',
      [[16, 3], [16, 0], [REPLAY_QUIET_MS, 0], [16, 2], [16, 0]],
      [0, 0, 3, 3, 3],
    ],
    [
      'a frame late past the quiet time is no pause: the page had no chance to take updates',
      [[16, 3], [REPLAY_QUIET_MS + 50, 0], [16, 3], [16, 'end']],
      [0, 0, 0, 6],
    ],
    [
      'a long flood shows what came at the end of each hold',
      [[16, 1], [REPLAY_HOLD_MS - 20, 1], [20, 1], [16, 1], [REPLAY_HOLD_MS, 1]],
      [0, 0, 3, 3, 5],
    ],
  ] as const)('%s', async (_name, steps, expected) => {
    const t = await setup({ history: true });
    const shown: number[] = [];
    for (const [ms, what] of steps) {
      t.frame(ms, what === 'end' ? ['commands'] : Array.from({ length: what }, () => 'message' as const));
      shown.push(t.shown());
    }
    expect(shown).toEqual(expected);
  });

  it('outside a replay every frame shows its updates', async () => {
    const t = await setup({ history: false });
    const said: string[] = [];
    for (let i = 0; i < 3; i++) {
      t.frame(16, ['agent']);
      said.push(t.lastText());
    }
    expect(said).toEqual(['a0', 'a0a1', 'a0a1a2']);
  });
});
