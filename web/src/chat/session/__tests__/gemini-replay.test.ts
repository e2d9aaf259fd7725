// A stored Gemini CLI chat loaded into a panel: the agent replays the context it put into the chat
// itself (its environment, as the first user message of every chat) among the user's messages,
// and the panel shows only what the user typed and what the model answered.
import { installFakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent, GeminiAgent } from '../../../shell/agents/agents';
import type { SessionUpdate } from '../../model/types';

const SESSION = 'c9a56dc9-f539-442d-b36c-0bacd923ec3f';

const CONTEXT =
  "<session_context>\nThis is the Gemini CLI. We are setting up the context for our chat.\nToday's date is Thursday, December 24, 2026 (formatted according to the user's locale).\nMy operating system is: linux\nThe project's temporary directory is: /home/u/.gemini/tmp/project\n- **Workspace Directories:**\n  - /home/u/project\n- **Directory Structure:**\n\nShowing up to 200 items (files + folders).\n\n/home/u/project/\n\n\n\n</session_context>";

const user = (text: string): SessionUpdate => ({ sessionUpdate: 'user_message_chunk', content: { type: 'text', text } });
const answer = (text: string): SessionUpdate => ({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } });

// What Gemini CLI 0.72.0 sends while it loads a chat of two turns (`session/load`), as recorded
// (the paths shortened, the command list cut to two).
const recorded: SessionUpdate[] = [
  user(CONTEXT),
  user('First prompt about lists'),
  answer('The first answer, about lists.'),
  user('Second prompt about maps'),
  answer('The second answer, about maps.'),
  {
    sessionUpdate: 'available_commands_update',
    availableCommands: [
      { name: 'memory', description: 'Manage memory.' },
      { name: 'memory show', description: 'Shows the current memory contents.' },
    ],
  },
];

const TURNS = [
  ['user', 'First prompt about lists', 0, 0],
  ['assistant', 'The first answer, about lists.', 1, undefined],
  ['user', 'Second prompt about maps', 2, 1],
  ['assistant', 'The second answer, about maps.', 3, undefined],
];

async function load(agent: typeof GeminiAgent, replay: SessionUpdate[]) {
  installFakeNative();
  vi.resetModules();
  const { useWorkerStore } = await import('../../../shell/stores/worker-store');
  const { ChatController } = await import('../chat-controller');
  useWorkerStore.setState({ workers: [{ id: 'w', agent, removable: false }], currentWorkerId: 'w' });
  const frames: (() => void)[] = [];
  const c = new ChatController('w', { schedule: (flush) => frames.push(flush) });
  const flush = () => {
    for (const f of frames.splice(0)) f();
  };
  c.prepareHistorySession({ sessionId: SESSION, agentId: agent.id, agentInstanceId: 'inst-1', sourceFilePath: '/home/u/.gemini/tmp/project/chats/session-1.jsonl' });
  for (const update of replay) c.onSessionUpdate({ agentId: agent.id, response: { sessionId: SESSION, update } } as never);
  flush();
  // The end of the replay is applied in the next microtask.
  await Promise.resolve();
  flush();
  expect(c.model.historyMode).toBe(false);
  return c.getSnapshot().entries.flatMap((e) => {
    if (e.type === 'user_message') return [['user', e.content, e.messagePosition, e.userRoundPosition]];
    if (e.type === 'assistant_message') return [['assistant', e.chunks.map((k) => k.content).join(''), e.messagePosition, undefined]];
    return [];
  });
}

describe('a loaded chat without the agent context', () => {
  it.each([
    ['the recorded Gemini CLI replay', recorded],
    ['a context with white space before its tag', [user(`\n  ${CONTEXT}`), ...recorded.slice(1)]],
    ['a message of what the hooks add', [user('<hook_context>the branch is main</hook_context>'), ...recorded.slice(1)]],
  ])('shows only the turns of the user and the model: %s', async (_, replay) => {
    expect(await load(GeminiAgent, replay)).toEqual(TURNS);
  });

  it.each([
    ['a Gemini CLI message that only mentions the tag', GeminiAgent, 'Why does <session_context> show up?'],
    ['another agent replaying a message that starts with the tag', ClaudeCodeAgent, CONTEXT],
  ])('keeps a message the user typed: %s', async (_, agent, text) => {
    const shown = await load(agent, [user(text), ...recorded.slice(1)]);
    expect(shown[0]).toEqual(['user', text, 0, 0]);
    expect(shown.slice(1).map((m) => m[1])).toEqual(TURNS.map((m) => m[1]));
  });
});
