// What the user opened and closed in a round (a long message expanded, all its attachments shown,
// thought blocks, a tool-call card and a step in it) survives the list letting the round go while
// the user stays at the bottom and mounting it again as the user scrolls back; a list emptied and
// filled again (a stored session loaded twice) starts afresh.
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

afterEach(cleanup);

// The user messages measure their text as the page lays it out: here every text box is taller
// than the 72 px it is clipped to, at once.
let savedObserver: typeof ResizeObserver;
let savedHeight: PropertyDescriptor | undefined;
beforeEach(() => {
  savedObserver = globalThis.ResizeObserver;
  savedHeight = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'scrollHeight');
  Object.defineProperty(HTMLElement.prototype, 'scrollHeight', {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains('user-text') ? 500 : 0;
    },
  });
  globalThis.ResizeObserver = class {
    constructor(private callback: ResizeObserverCallback) {}
    observe() {
      this.callback([], this as unknown as ResizeObserver);
    }
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});
afterEach(() => {
  globalThis.ResizeObserver = savedObserver;
  if (savedHeight) Object.defineProperty(HTMLElement.prototype, 'scrollHeight', savedHeight);
  else delete (HTMLElement.prototype as unknown as Record<string, unknown>).scrollHeight;
});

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
