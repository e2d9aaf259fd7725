// The conversation list's layout and motion: the column width by panel width, the spring that keeps
// the list at the bottom, the message elements other views scroll to, and motion that stops while
// the agent waits for the user.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useGlobalStore } from '../../../shell/stores/global-store';
import { ConversationModel, ProcessedKeys } from '../../model/conversation';
import { MessageRefs } from '../../model/message-refs';
import type { ConversationEntry, SessionUpdate } from '../../model/types';
import { columnWidthFor, ConversationList, LIVE_ROUNDS, springStep } from '../ConversationList';
import { WorkingIndicator } from '../ToolCalls';
import { installFakeResizeObservers } from '../../../test/resize-observers';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const user = (id: string, content = 'hi'): ConversationEntry => ({ type: 'user_message', id, content, timestamp: 1 });
const assistant = (id: string, text: string): ConversationEntry => ({ type: 'assistant_message', id, timestamp: 2, chunks: [{ type: 'text', content: text }] });
const tool = (id: string, status: string): ConversationEntry => ({
  type: 'tool_call',
  id,
  timestamp: 3,
  data: { id, toolCallId: id, kind: 'execute', title: 'Run', status, content: [], locations: [], permissionOptions: [] },
});

describe('columnWidthFor', () => {
  it.each([
    [400, 768],
    [1024, 768],
    [1025, 896],
    [1280, 896],
    [1281, 1024],
    [1440, 1024],
    [1441, 1152],
    [1512, 1152],
    [1513, 1280],
    [2400, 1280],
  ])('a panel of %i px gives a column of %i px', (panel, column) => {
    expect(columnWidthFor(panel)).toBe(column);
  });
});

describe('springStep', () => {
  it.each([
    [0, 1000],
    [500, 480],
    [0, 40000],
  ])('from %i settles on %i without running past it', (from, target) => {
    let position = from;
    let velocity = 0;
    let furthest = 0;
    let steps = 0;
    while (steps < 1000 && !(Math.abs(target - position) < 1 && Math.abs(velocity) < 1)) {
      [position, velocity] = springStep(position, velocity, target);
      furthest = Math.max(furthest, (position - target) * Math.sign(target - from));
      steps++;
    }
    expect(steps).toBeLessThan(300);
    expect(furthest).toBeLessThanOrEqual(0);
  });
});

describe('MessageRefs', () => {
  const refs = new MessageRefs();
  const a = document.createElement('div');
  const b = document.createElement('div');
  refs.register('user-s1-1700000000000', a);
  refs.register('assistant-s1-mp3', b);

  it.each([
    ['the exact id', 'user-s1-1700000000000', a],
    ['an id whose time is within a second', 'user-s1-1700000000999', a],
    ['an id of another form with a near number', 'assistant-x-1699999999500', a],
    ['a time more than a second away', 'user-s1-1700000001001', undefined],
    ['an id without a number', 'user-s1-abc', undefined],
  ])('finds %s', (_name, id, element) => {
    expect(refs.find(id)).toBe(element);
  });

  it('scrolls a found message to the middle and warns about an unknown one', () => {
    const scrollIntoView = vi.fn();
    a.scrollIntoView = scrollIntoView;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(refs.scrollTo('user-s1-1700000000400')).toBe(true);
    expect(scrollIntoView).toHaveBeenCalledWith({ behavior: 'smooth', block: 'center' });
    expect(refs.scrollTo('nothing-here')).toBe(false);
    expect(warn).toHaveBeenCalled();
  });
});

describe('ConversationList', () => {
  it('registers its messages by id and forgets them when they leave', () => {
    const refs = new MessageRefs();
    const entries = [user('user-s-1000'), assistant('assistant-s-mp1', 'hello')];
    const { container, rerender } = render(<ConversationList entries={entries} plan={null} isLoadingPrompt={false} messageRefs={refs} />);
    expect(refs.find('user-s-1000')).toBe(container.querySelector('[data-message-id="user-s-1000"]'));
    expect(refs.find('assistant-s-mp1')?.textContent).toContain('hello');
    rerender(<ConversationList entries={[entries[0]]} plan={null} isLoadingPrompt={false} messageRefs={refs} />);
    expect(refs.find('assistant-s-mp1')).toBeUndefined();
  });

  it('pauses the page’s chat motion exactly while a running turn waits for a permission answer', () => {
    const root = document.documentElement;
    const list = (status: string, loading = true) => (
      <ConversationList entries={[user('u-1'), tool('t1', status)]} plan={null} isLoadingPrompt={loading} />
    );
    const { rerender, unmount } = render(list('in_progress'));
    expect(root.dataset.awaitingUser).toBeUndefined();
    rerender(list('waiting_for_confirmation'));
    expect(root.dataset.awaitingUser).toBe('true');
    rerender(list('completed'));
    expect(root.dataset.awaitingUser).toBeUndefined();
    rerender(list('waiting_for_confirmation'));
    unmount();
    expect(root.dataset.awaitingUser).toBeUndefined();
  });

  it('shows no plan updates and keeps cards of earlier rounds when the last one streams', () => {
    const plan: ConversationEntry = {
      type: 'plan',
      id: 'plan-s',
      timestamp: 4,
      data: { id: 'plan-s', title: 'Plan', status: 'active', entries: [{ content: 'Do it', priority: 'medium', status: 'in_progress' }] },
    };
    const first = [user('u-1'), assistant('a-1', 'one'), user('u-2'), plan, assistant('a-2', 'tw')];
    const { container, rerender } = render(<ConversationList entries={first} plan={null} isLoadingPrompt />);
    expect(container.querySelectorAll('.round')).toHaveLength(2);
    const earlier = container.querySelector('[data-message-id="a-1"]');
    rerender(<ConversationList entries={[...first.slice(0, -1), assistant('a-2', 'two')]} plan={null} isLoadingPrompt />);
    expect(container.querySelector('[data-message-id="a-1"]')).toBe(earlier);
    expect(container.querySelector('.round.last')?.textContent).not.toContain('Plan');
  });
});

describe('a turn that ends with plan steps left', () => {
  const SID = 's-plan';
  const plan = (...statuses: string[]): SessionUpdate => ({
    sessionUpdate: 'plan',
    entries: statuses.map((status, i) => ({ content: ['Read the notes', 'Check the result', 'Write it up'][i], status })),
  });
  // What the list shows: its cards (title and status), its assistant messages (the bold words of
  // their Markdown), spinners and the working indicator.
  const shown = (container: HTMLElement) => ({
    cards: [...container.querySelectorAll<HTMLElement>('[data-testid=tool-group]')].map(
      (c) => `${c.querySelector('.tool-group-title')?.textContent}: ${c.dataset.status}`,
    ),
    answers: [...container.querySelectorAll('[data-testid=message][data-role=assistant]')].map((m) =>
      [...m.querySelectorAll('[data-testid=markdown] strong')].map((b) => b.textContent).join(' '),
    ),
    spinners: container.querySelectorAll('.spin').length,
    working: container.querySelectorAll('[data-testid=working-indicator]').length,
    stepsLoading: useGlobalStore.getState().toolCallStepsLoading,
  });

  it.each([
    {
      name: 'a step in progress and one left: the answer stands below the step',
      statuses: ['completed', 'in_progress', 'pending'],
      running: 'Check the result: in_progress',
      ended: { cards: ['Check the result: completed'], answers: ['one'] },
    },
    {
      name: 'no step started: the card of the first step holds the answer and stops',
      statuses: ['pending', 'pending', 'pending'],
      running: 'Read the notes: in_progress',
      ended: { cards: ['Read the notes: completed'], answers: [] },
    },
  ])('$name; no card runs after the turn, the next turn shows its working indicator and its answer', ({ statuses, running, ended }) => {
    useGlobalStore.getState().setToolCallStepsLoading(false);
    let t = 1000;
    const m = new ConversationModel(SID, { processed: new ProcessedKeys(), now: () => (t += 5), uuid: () => `u${t}` });
    const feed = (...updates: SessionUpdate[]) => {
      for (const update of updates) m.intake({ agentId: 'claude-code', response: { sessionId: SID, update } });
    };
    const list = (loading: boolean) => <ConversationList entries={m.entries} plan={m.currentInputPlan} isLoadingPrompt={loading} />;
    m.beginRound();
    m.addUserMessage('go');
    feed(
      plan(...statuses),
      { sessionUpdate: 'tool_call', toolCallId: 'r1', title: 'Read', kind: 'read', status: 'in_progress' },
      { sessionUpdate: 'tool_call_update', toolCallId: 'r1', status: 'completed' },
      { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'The notes hold **one** line.' } },
    );
    const { container, rerender } = render(list(true));
    // While the turn runs the step's card works and holds the answer, as interim text.
    expect(shown(container)).toMatchObject({ cards: [running], answers: [], stepsLoading: true });
    m.endTurn();
    rerender(list(false));
    expect(shown(container)).toEqual({ ...ended, spinners: 0, working: 0, stepsLoading: false });

    m.beginRound();
    m.addUserMessage('and now?');
    rerender(list(true));
    expect(shown(container)).toMatchObject({ working: 1, stepsLoading: false });
    feed({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'The **next** answer.' } });
    rerender(list(true));
    m.endTurn();
    rerender(list(false));
    expect(shown(container)).toEqual({ cards: ended.cards, answers: [...ended.answers, 'next'], spinners: 0, working: 0, stepsLoading: false });
  });

  it('a card that goes while it works leaves the working indicator of the next turn free', () => {
    useGlobalStore.getState().setToolCallStepsLoading(false);
    const entries = [user('u-1'), tool('t1', 'in_progress')];
    const { container, rerender } = render(<ConversationList entries={entries} plan={null} isLoadingPrompt />);
    expect(shown(container)).toMatchObject({ working: 0, stepsLoading: true });
    // The list is cut (a restore) and a new turn starts on what is left.
    rerender(<ConversationList entries={[user('u-2')]} plan={null} isLoadingPrompt />);
    expect(shown(container)).toMatchObject({ cards: [], working: 1, stepsLoading: false });
  });
});

describe('a long list', () => {
  // Ten rounds of a user message and a reply; then the last reply streams a piece, or a new round
  // begins. The earlier rounds must cost nothing: no message of theirs registered again, no node
  // of theirs changed.
  const rounds = (n: number) => Array.from({ length: n }, (_, i) => [user(`user-s-${1000 + i}`), assistant(`assistant-s-mp${2 * i + 1}`, `reply ${i}`)]).flat();
  it.each([
    ['a streamed piece of the last reply', (e: ConversationEntry[]) => [...e.slice(0, -1), assistant('assistant-s-mp19', 'reply 9 and more')]],
    ['a new round', (e: ConversationEntry[]) => [...e, user('user-s-2000'), assistant('assistant-s-mp21', 'new')]],
  ])('%s leaves the earlier rounds alone', async (_name, next) => {
    const refs = new MessageRefs();
    const register = vi.spyOn(refs, 'register');
    const entries = rounds(10);
    const { container, rerender } = render(<ConversationList entries={entries} plan={null} isLoadingPrompt={false} messageRefs={refs} />);
    const earlier = [...container.querySelectorAll('.round')].slice(0, 8);
    const changed: Node[] = [];
    const observer = new MutationObserver((records) => changed.push(...records.map((r) => r.target)));
    for (const r of earlier) observer.observe(r, { subtree: true, childList: true, attributes: true, characterData: true });
    register.mockClear();
    rerender(<ConversationList entries={next(entries)} plan={null} isLoadingPrompt={false} messageRefs={refs} />);
    await Promise.resolve();
    observer.disconnect();
    const earlierIds = new Set(entries.slice(0, 16).map((e) => e.id));
    const touched = register.mock.calls.map(([id]) => id).filter((id) => earlierIds.has(id));
    expect(touched).toEqual([]);
    expect(changed).toEqual([]);
  });
});

describe('the bottom spring in the list', () => {
  // The page rounds what is written to scrollTop, and its real end may lie a few pixels short of
  // scrollHeight - clientHeight.
  it('arrives and stops even where the page rounds and clamps the scroll position', () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout'] });
    const proto = HTMLElement.prototype;
    const saved = ['scrollHeight', 'clientHeight', 'scrollTop'].map((k) => [k, Object.getOwnPropertyDescriptor(proto, k)] as const);
    let top = 0;
    Object.defineProperty(proto, 'scrollHeight', { configurable: true, get: () => 1000 });
    Object.defineProperty(proto, 'clientHeight', { configurable: true, get: () => 100 });
    Object.defineProperty(proto, 'scrollTop', { configurable: true, get: () => top, set: (v: number) => (top = Math.min(895, Math.floor(v))) });
    try {
      // While a reply streams in, the list glides to the bottom.
      render(<ConversationList entries={[user('u-1'), assistant('a-1', 'long')]} plan={null} isLoadingPrompt />);
      const frames = vi.spyOn(window, 'requestAnimationFrame');
      for (let i = 0; i < 100; i++) vi.advanceTimersToNextFrame();
      expect(top).toBe(895);
      // Arrived: no further frames are asked for.
      const asked = frames.mock.calls.length;
      expect(asked).toBeGreaterThan(0);
      for (let i = 0; i < 10; i++) vi.advanceTimersToNextFrame();
      expect(frames.mock.calls.length).toBe(asked);
    } finally {
      for (const [k, d] of saved) {
        if (d) Object.defineProperty(proto, k, d);
        else delete (proto as unknown as Record<string, unknown>)[k];
      }
    }
  });
});

describe('the glide when the agent starts waiting', () => {
  // A permission question may grow the card (and start a glide) before the list learns that the
  // agent waits; once it does, nothing may move under the pointer that answers.
  it('stops at the bottom at once and asks for no further frames', () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout'] });
    const proto = HTMLElement.prototype;
    const saved = ['scrollHeight', 'clientHeight', 'scrollTop'].map((k) => [k, Object.getOwnPropertyDescriptor(proto, k)] as const);
    let top = 0;
    Object.defineProperty(proto, 'scrollHeight', { configurable: true, get: () => 5000 });
    Object.defineProperty(proto, 'clientHeight', { configurable: true, get: () => 100 });
    Object.defineProperty(proto, 'scrollTop', { configurable: true, get: () => top, set: (v: number) => (top = v) });
    try {
      const entries = [user('u-1'), tool('t1', 'in_progress')];
      const { rerender } = render(<ConversationList entries={entries} plan={null} isLoadingPrompt />);
      vi.advanceTimersToNextFrame();
      expect(top).toBeGreaterThan(0);
      expect(top).toBeLessThan(4900);
      rerender(<ConversationList entries={[user('u-1'), tool('t1', 'waiting_for_confirmation')]} plan={null} isLoadingPrompt />);
      expect(top).toBe(4900);
      const frames = vi.spyOn(window, 'requestAnimationFrame');
      for (let i = 0; i < 10; i++) vi.advanceTimersToNextFrame();
      expect(frames).not.toHaveBeenCalled();
      expect(top).toBe(4900);
    } finally {
      for (const [k, d] of saved) {
        if (d) Object.defineProperty(proto, k, d);
        else delete (proto as unknown as Record<string, unknown>)[k];
      }
    }
  });
});

describe('layout reads of the list', () => {
  // Reads that make the page lay out what changed before it paints.
  const READS = ['offsetTop', 'offsetHeight', 'offsetWidth', 'clientHeight', 'clientWidth', 'scrollHeight', 'scrollWidth', 'scrollTop'] as const;

  // Counts the layout reads of elements while `run` runs; the list's resize observers are kept, so
  // that the test can answer them as the page would after its layout.
  function watchLayout() {
    const proto = HTMLElement.prototype;
    const saved = READS.map((k) => [k, Object.getOwnPropertyDescriptor(proto, k) ?? Object.getOwnPropertyDescriptor(Element.prototype, k)] as const);
    const observers = installFakeResizeObservers();
    let reads = 0;
    let top = 0;
    const values: Record<string, number> = { scrollHeight: 5000, clientHeight: 400 };
    for (const [k, d] of saved) {
      Object.defineProperty(proto, k, {
        configurable: true,
        get() {
          reads++;
          return k === 'scrollTop' ? top : (values[k] ?? 0);
        },
        set: k === 'scrollTop' ? (v: number) => (top = v) : d?.set,
      });
    }
    const rects = vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(() => {
      reads++;
      return new DOMRect();
    });
    return {
      reads: () => reads,
      top: () => top,
      resized: () => act(() => void observers.resized()),
      restore() {
        rects.mockRestore();
        observers.restore();
        for (const [k, d] of saved) {
          if (d) Object.defineProperty(proto, k, d);
          else delete (proto as unknown as Record<string, unknown>)[k];
        }
      },
    };
  }

  it.each<[string, (n: number) => ConversationEntry[]]>([
    ['a streamed chunk', (n) => [user('u-1'), assistant('a-1', 'word '.repeat(n + 1))]],
    ['a tool call coming in', (n) => [user('u-1'), ...Array.from({ length: n + 1 }, (_, i) => tool(`t${i}`, 'in_progress'))]],
    ['a new round', (n) => Array.from({ length: n + 1 }, (_, i) => [user(`u-${i}`), assistant(`a-${i}`, 'answer')]).flat()],
  ])('an update reads no layout: %s', (_name, entriesAt) => {
    const layout = watchLayout();
    try {
      const { rerender } = render(<ConversationList entries={entriesAt(1)} plan={null} isLoadingPrompt />);
      const mounted = layout.reads();
      for (let n = 2; n < 12; n++) rerender(<ConversationList entries={entriesAt(n)} plan={null} isLoadingPrompt />);
      expect(layout.reads() - mounted).toBe(0);
      // Once the page has laid the list out and its size changed, the list goes to the bottom.
      layout.resized();
      expect(layout.reads()).toBeGreaterThan(mounted);
      // The user messages measured their text then: taller than 72 px, they offer to expand.
      expect(screen.getAllByRole('button', { name: 'Expand' }).length).toBeGreaterThan(0);
    } finally {
      layout.restore();
    }
  });
});

describe('motion', () => {
  it('the working indicator and its dots run no timers of their own', () => {
    vi.useFakeTimers();
    render(<WorkingIndicator />);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('scrolling up to rounds the list let go', () => {
  // Rounds are 100 px apart; the page reports sizes only when the test says it laid the list out
  // (a round let go at the top and one come at the bottom as tall leave the column's size as it was,
  // and the page then reports nothing).
  it('keeps the rounds in view where they were while older ones go in above them', () => {
    const proto = HTMLElement.prototype;
    const saved = ['offsetTop', 'scrollHeight', 'clientHeight', 'scrollTop'].map((k) => [k, Object.getOwnPropertyDescriptor(proto, k)] as const);
    const observers = installFakeResizeObservers();
    let top = 0;
    Object.defineProperty(proto, 'offsetTop', {
      configurable: true,
      get(this: HTMLElement) {
        return this.classList.contains('round') ? 100 * [...this.parentElement!.children].indexOf(this) : 0;
      },
    });
    Object.defineProperty(proto, 'scrollHeight', { configurable: true, get: () => 5000 });
    Object.defineProperty(proto, 'clientHeight', { configurable: true, get: () => 400 });
    Object.defineProperty(proto, 'scrollTop', { configurable: true, get: () => top, set: (v: number) => (top = v) });
    // The end of the newest content far below the view.
    const rects = vi
      .spyOn(Element.prototype, 'getBoundingClientRect')
      .mockImplementation(function (this: Element) {
        return this.classList.contains('content-end') ? new DOMRect(0, 5000, 0, 0) : new DOMRect(0, 0, 0, 400);
      });
    const laidOut = () => act(() => void observers.resized());
    try {
      const rounds = (n: number) => Array.from({ length: n }, (_, i) => [user(`u-${i}`), assistant(`a-${i}`, 'answer')]).flat();
      const list = (n: number) => <ConversationList entries={rounds(n)} plan={null} isLoadingPrompt={false} />;
      const { rerender } = render(list(1));
      laidOut();
      // At the bottom the list lets the oldest rounds go as new ones come.
      for (let n = 2; n <= LIVE_ROUNDS + 10; n++) rerender(list(n));
      const scroller = screen.getByTestId('conversation-list');
      expect(scroller.dataset.roundsAbove).toBe('10');
      // The user scrolls to the top: the ten rounds go in above, and the list moves down with them.
      top = 0;
      fireEvent.scroll(scroller);
      expect(scroller.dataset.roundsAbove).toBe('0');
      laidOut();
      expect(top).toBe(1000);
    } finally {
      rects.mockRestore();
      observers.restore();
      for (const [k, d] of saved) {
        if (d) Object.defineProperty(proto, k, d);
        else delete (proto as unknown as Record<string, unknown>)[k];
      }
    }
  });
});
