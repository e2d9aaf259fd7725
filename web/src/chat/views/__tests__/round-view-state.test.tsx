// What the user opened and closed in a round (a long message expanded, all its attachments shown,
// thought blocks, a tool-call card and a step in it) survives the list letting the round go while
// the user stays at the bottom and mounting it again as the user scrolls back; a list emptied and
// filled again (a stored session loaded twice) starts afresh, and so do the entries given again after
// a cut of the list, while the entries it kept stay as they were.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { installFakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';
import { appEvents } from '../../../shell/app/app-events';
import { useAgentStore } from '../../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../../shell/stores/workspace-store';
import type { ConversationEntry } from '../../model/types';
import { ChatPanel } from '../ChatPanel';
import { ConversationList, LIVE_ROUNDS } from '../ConversationList';
import { layOutUserTexts } from '../../../test/resize-observers';

afterEach(cleanup);

// The user messages measure their text as the page lays it out: here every text box is taller
// than the 72 px it is clipped to, at once.
let restoreLayout: () => void;
beforeEach(() => {
  restoreLayout = layOutUserTexts(() => 500);
});
afterEach(() => restoreLayout());

// What a round shows of the flags: each is read from the page, not from the views' state.
function roundView(round: Element | null | undefined) {
  if (!round) return undefined;
  return {
    expanded: !!round.querySelector('.user-text.expanded'),
    attachments: round.querySelectorAll('.attachment-chip').length,
    thoughts: [...round.querySelectorAll('[data-testid=thought]')].map((t) => !!t.querySelector('.thought-body')),
    card: round.querySelector('.tool-group-head')?.getAttribute('aria-expanded'),
    step: round.querySelector('.tool-call-summary')?.getAttribute('aria-expanded'),
  };
}

// The user's hand in a round: expands the message, shows all attachments, closes the thought that
// is open and opens the one that is closed, opens the card and then its step.
function toggleAll(round: Element) {
  const q = (css: string) => round.querySelector(css) as HTMLElement;
  fireEvent.click([...round.querySelectorAll('button')].find((b) => b.textContent === 'Expand')!);
  fireEvent.click(q('[aria-label="展开 1 个附件"]'));
  for (const head of round.querySelectorAll('.thought-head')) fireEvent.click(head);
  fireEvent.click(q('.tool-group-head'));
  fireEvent.click(q('.tool-call-summary'));
}

const FIRST = { expanded: false, attachments: 2, thoughts: [true, false], card: 'false', step: 'false' };
const LEFT = { expanded: true, attachments: 3, thoughts: [false, true], card: 'true', step: 'true' };

describe('a round the list lets go', () => {
  const user = (id: string, content = 'hi', attachments?: number): ConversationEntry => ({
    type: 'user_message',
    id,
    content,
    timestamp: 1,
    attachments: attachments ? Array.from({ length: attachments }, (_, i) => ({ id: `f${i}`, path: `/p/f${i}.txt`, name: `f${i}.txt`, type: 'file' as const })) : undefined,
  });
  const reply = (id: string, chunks: { type: 'text' | 'thought'; content: string }[]): ConversationEntry => ({
    type: 'assistant_message',
    id,
    timestamp: 2,
    chunks,
  });
  // The first round: a long message with three attachments, a thought still open (the last chunk of
  // its message), a finished command in its card, and a reply whose thought closed when the text came.
  const first: ConversationEntry[] = [
    user('user-s-1000', 'line\n\n'.repeat(30), 3),
    reply('assistant-s-mp1', [{ type: 'thought', content: 'Where is it?' }]),
    {
      type: 'tool_call',
      id: 't1',
      timestamp: 3,
      data: { id: 't1', toolCallId: 't1', kind: 'execute', title: 'Run', status: 'completed', rawInput: { command: 'ls' }, content: [], locations: [], permissionOptions: [] },
    },
    reply('assistant-s-mp2', [
      { type: 'thought', content: 'Found it.' },
      { type: 'text', content: 'Here it is.' },
    ]),
  ];
  const round = (n: number) => [user(`user-s-${2000 + n}`), reply(`assistant-s-mp${10 + n}`, [{ type: 'text', content: `reply ${n}` }])];
  const withRounds = (n: number) => [...first, ...Array.from({ length: n }, (_, i) => round(i)).flat()];

  it('comes back as the user left it', () => {
    const list = (entries: ConversationEntry[]) => <ConversationList entries={entries} plan={null} isLoadingPrompt={false} />;
    const { container, rerender } = render(list(withRounds(0)));
    const firstRound = () => container.querySelector('[data-message-id="user-s-1000"]')?.closest('.round');
    expect(roundView(firstRound())).toEqual(FIRST);
    toggleAll(firstRound()!);
    expect(roundView(firstRound())).toEqual(LEFT);
    // 25 more turns, one round each, while the user stays at the bottom: the first round goes.
    for (let n = 1; n <= 25; n++) rerender(list(withRounds(n)));
    const scroller = screen.getByTestId('conversation-list');
    expect(firstRound()).toBeUndefined();
    expect(Number(scroller.dataset.roundsAbove)).toBe(26 - LIVE_ROUNDS);
    // Scrolled back up: the rounds above mount again.
    for (let k = 0; k < 5 && scroller.dataset.roundsAbove !== '0'; k++) fireEvent.scroll(scroller);
    expect(scroller.dataset.roundsAbove).toBe('0');
    expect(roundView(firstRound())).toEqual(LEFT);
  });
});

describe('a list emptied and filled again', () => {
  const worker: WorkerRecord = { id: 'claude-code-default', agent: ClaudeCodeAgent, removable: false };

  // The same stored session replayed twice: its entries have the same ids both times.
  it('shows the second replay of a stored session as it first showed the first', async () => {
    const fake = installFakeNative({ home: '/home/ada' });
    fake.handlers.service_initialize_agent = () => ({ protocolVersion: 1, _meta: { 'quarn/agentInstanceId': 'inst-1' } });
    fake.handlers.service_new_session = () => ({ sessionId: 's1' });
    for (const c of ['start_file_watchers', 'stop_file_watchers', 'service_cancel', 'service_get_session_modes']) fake.handlers[c] = () => null;
    useWorkspaceStore.setState({ currentWorkspace: '/home/ada/project', hasSwitchedWorkspace: 1 });
    useWorkerStore.setState({ workers: [{ ...worker }], currentWorkerId: worker.id });
    useAgentStore.setState({ agents: [ClaudeCodeAgent] });
    const { container } = render(<ChatPanel worker={worker} visible bindHandle={() => {}} onFirstMessage={() => {}} />);
    await waitFor(() => expect(screen.getByTestId('session-status').dataset.status).toBe('available'));
    const links = [0, 1, 2].map((i) => `[@f${i}.txt](file:///p/f${i}.txt)`).join(' ');
    const updates = [
      { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: `${'line\n\n'.repeat(30)}${links}` } },
      { sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: 'Where is it?' } },
      { sessionUpdate: 'tool_call', toolCallId: 't1', kind: 'execute', title: 'Run', status: 'completed', rawInput: { command: 'ls' } },
      { sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: 'Found it.' } },
      { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'Here it is.' } },
      { sessionUpdate: 'available_commands_update', availableCommands: [] },
    ];
    const replay = async (before?: Element) => {
      act(() => appEvents.emit('prepare-history-session', { sessionId: 'h1', agentId: 'claude-code', agentInstanceId: 'inst-1' }));
      await waitFor(() => expect(screen.getByTestId('session-status').dataset.sessionId).toBe('h1'));
      for (const update of updates) act(() => fake.emit('agent-session-update', { agentId: 'claude-code', response: { sessionId: 'h1', update } }));
      // The replay renders outside the test's hands: the message measures its text a moment later.
      await waitFor(() => {
        const round = container.querySelector('.round');
        expect(round).not.toBe(before);
        expect(round?.textContent).toContain('Here it is.');
        expect(round?.textContent).toContain('Expand');
      });
      return container.querySelector('.round')!;
    };
    const once = await replay();
    expect(roundView(once)).toEqual(FIRST);
    toggleAll(once);
    expect(roundView(once)).toEqual(LEFT);
    expect(roundView(await replay(once))).toEqual(FIRST);
  });
});

describe('a list cut and answered again', () => {
  const user = (id: string, timestamp: number, content = 'again'): ConversationEntry => ({ type: 'user_message', id, content, timestamp });
  const reply = (id: string, timestamp: number, chunks: { type: 'text' | 'thought'; content: string }[]): ConversationEntry => ({
    type: 'assistant_message',
    id,
    timestamp,
    chunks,
  });
  const call = (timestamp: number): ConversationEntry => ({
    type: 'tool_call',
    id: 't1',
    timestamp,
    data: { id: 't1', toolCallId: 't1', kind: 'execute', title: 'Run', status: 'completed', rawInput: { command: 'ls' }, content: [], locations: [], permissionOptions: [] },
  });
  // The round the cuts keep: a long message, a finished command in its card, a reply.
  const kept: ConversationEntry[] = [
    user('user-s-mp0', 1, 'line\n\n'.repeat(30)),
    call(2),
    reply('assistant-s-mp1', 3, [{ type: 'text', content: 'Done.' }]),
  ];
  // The round after it: its answer thinks, then writes, and its thought block closes itself.
  const question = user('user-s-mp2', 10);
  const thinking = reply('assistant-s-mp3', 11, [{ type: 'thought', content: 'Found it.' }]);
  const answered = reply('assistant-s-mp3', 11, [
    { type: 'thought', content: 'Found it.' },
    { type: 'text', content: 'Here it is.' },
  ]);
  // Given again: the same ids, new timestamps; the new answer is still thinking.
  const questionAgain = user('user-s-mp2', 20);
  const thinkingAgain = reply('assistant-s-mp3', 21, [{ type: 'thought', content: 'Looking again.' }]);

  const list = (entries: ConversationEntry[]) => <ConversationList entries={entries} plan={null} isLoadingPrompt={false} />;
  const firstRound = () => document.querySelector('[data-message-id="user-s-mp0"]')?.closest('.round');
  const thought = () => {
    const block = document.querySelector('[data-message-id="assistant-s-mp3"] [data-testid=thought]');
    return { label: block?.querySelector('.thought-head')?.textContent?.trim(), open: !!block?.querySelector('.thought-body') };
  };
  // The user's hand in the first round: the message expanded, the card and its command opened.
  const LEFT = { expanded: true, attachments: 0, thoughts: [], card: 'true', step: 'true' };
  function handOnFirstRound() {
    const round = firstRound()!;
    fireEvent.click([...round.querySelectorAll('button')].find((b) => b.textContent === 'Expand')!);
    fireEvent.click(round.querySelector('.tool-group-head')!);
    fireEvent.click(round.querySelector('.tool-call-summary')!);
    expect(roundView(round)).toEqual(LEFT);
  }
  // Many turns while the user stays at the bottom let the first round go; a scroll up mounts every
  // round again, and their views read their flags anew.
  function remountAll(rerender: (ui: React.ReactElement) => void, entries: ConversationEntry[]) {
    const turn = (n: number) => [user(`user-x-${n}`, 100 + 2 * n, 'more'), reply(`assistant-x-${n}`, 101 + 2 * n, [{ type: 'text', content: `reply ${n}` }])];
    for (let n = 1; n <= LIVE_ROUNDS + 5; n++) rerender(list([...entries, ...Array.from({ length: n }, (_, i) => turn(i)).flat()]));
    expect(firstRound()).toBeUndefined();
    const scroller = screen.getByTestId('conversation-list');
    for (let k = 0; k < 5 && scroller.dataset.roundsAbove !== '0'; k++) fireEvent.scroll(scroller);
    expect(scroller.dataset.roundsAbove).toBe('0');
  }

  it.each([
    ['the answer cut, then given again', [[...kept, question], [...kept, question, thinkingAgain]]],
    ['the answer cut and given again in one update', [[...kept, question, thinkingAgain]]],
    ['the round cut, then given again', [kept, [...kept, questionAgain, thinkingAgain]]],
    ['the round cut and given again in one update', [[...kept, questionAgain, thinkingAgain]]],
  ])('%s: the new answer thinks in the open, the round kept stays as the user left it', (_name, updates) => {
    const { rerender } = render(list([...kept, question, thinking]));
    handOnFirstRound();
    expect(thought()).toEqual({ label: 'Thinking', open: true });
    rerender(list([...kept, question, answered]));
    expect(thought()).toEqual({ label: 'Thought', open: false });
    for (const entries of updates) rerender(list(entries));
    expect(thought()).toEqual({ label: 'Thinking', open: true });
    expect(roundView(firstRound())).toEqual(LEFT);
    remountAll(rerender, updates[updates.length - 1]);
    expect(roundView(firstRound())).toEqual(LEFT);
  });

  // Not cuts: a tool call updated where it is (the model stamps it anew) and an answer streaming on
  // (a new entry object with the same id and timestamp), each the last entry of the list.
  it('keeps every flag while the last entry changes in place', () => {
    const { rerender } = render(list([kept[0], call(2)]));
    handOnFirstRound();
    rerender(list([kept[0], call(5)]));
    rerender(list([kept[0], call(5), question, thinking]));
    rerender(list([kept[0], call(5), question, answered]));
    fireEvent.click(document.querySelector('[data-message-id="assistant-s-mp3"] .thought-head')!);
    const streamed = reply('assistant-s-mp3', 11, [
      { type: 'thought', content: 'Found it.' },
      { type: 'text', content: 'Here it is, and more.' },
    ]);
    const entries = [kept[0], call(5), question, streamed];
    rerender(list(entries));
    remountAll(rerender, entries);
    expect(roundView(firstRound())).toEqual(LEFT);
    expect(thought()).toEqual({ label: 'Thought', open: true });
  });
});
