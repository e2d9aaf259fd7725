// The conversation store on a hand-driven clock: when its subscribers are told, what they then
// read, the updates it applies to its own copy, cancellation, and the message history built from
// it.
import { ConversationStore, PUBLISH_DELAY_MS } from '../conversation-store';
import type { ConversationEntry } from '../types';
import { conversationStore } from '../conversation-store';
import { useMessageHistoryStore } from '../../../review/stores';

class Clock {
  now = 0;
  private timers: { at: number; fn: () => void; id: number }[] = [];
  private next = 0;
  setTimer = (fn: () => void, ms: number) => {
    const id = ++this.next;
    this.timers.push({ at: this.now + ms, fn, id });
    return id;
  };
  clearTimer = (id: unknown) => {
    this.timers = this.timers.filter((t) => t.id !== id);
  };
  advanceTo(t: number) {
    for (;;) {
      const due = this.timers.filter((x) => x.at <= t).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.now = due.at;
      this.clearTimer(due.id);
      due.fn();
    }
    this.now = t;
  }
}

const user = (id: string, timestamp = 0, content = id): ConversationEntry => ({ type: 'user_message', id, content, timestamp });
const tool = (id: string, status: string): ConversationEntry => ({
  type: 'tool_call',
  id,
  timestamp: 0,
  data: { id, toolCallId: id, kind: 'execute', title: id, status, content: [], permissionOptions: [] },
});

function storeOnClock() {
  const clock = new Clock();
  const store = new ConversationStore({ setTimer: clock.setTimer, clearTimer: clock.clearTimer });
  const told: { at: number; ids: string[] }[] = [];
  store.subscribe(() => told.push({ at: clock.now, ids: (store.getPublished().conversations.s?.entries ?? []).map((e) => e.id) }));
  return { clock, store, told };
}

type Step = { at: number; op: (s: ConversationStore) => void };
const put = (at: number, ...ids: string[]): Step => ({ at, op: (s) => s.setConversationEntries('s', ids.map((id) => user(id))) });

describe('conversation store: when subscribers are told', () => {
  it.each<{ name: string; steps: Step[]; until: number; told: { at: number; ids: string[] }[] }>([
    {
      name: 'one change, 16 ms later',
      steps: [put(0, 'a')],
      until: 100,
      told: [{ at: PUBLISH_DELAY_MS, ids: ['a'] }],
    },
    {
      name: 'a burst is told once, with its last state',
      steps: [put(0, 'a'), put(5, 'a', 'b'), put(10, 'a', 'b', 'c'), put(15, 'a', 'b', 'c', 'd')],
      until: 100,
      told: [{ at: 15 + PUBLISH_DELAY_MS, ids: ['a', 'b', 'c', 'd'] }],
    },
    {
      name: 'two bursts with a pause between them are told twice',
      steps: [put(0, 'a'), put(10, 'a', 'b'), put(60, 'a', 'b', 'c'), put(70, 'x')],
      until: 200,
      told: [
        { at: 10 + PUBLISH_DELAY_MS, ids: ['a', 'b'] },
        { at: 70 + PUBLISH_DELAY_MS, ids: ['x'] },
      ],
    },
    {
      name: 'a stream faster than the wait is told once it pauses, with the last state',
      steps: Array.from({ length: 30 }, (_, i) => put(i * 10, ...Array.from({ length: i + 1 }, (_, k) => `m${k}`))),
      until: 1000,
      told: [{ at: 290 + PUBLISH_DELAY_MS, ids: Array.from({ length: 30 }, (_, k) => `m${k}`) }],
    },
    {
      name: 'the same list again is no change',
      steps: [put(0, 'a'), { at: 50, op: (s) => s.setConversationEntries('s', s.getConversation('s').entries) }],
      until: 100,
      told: [{ at: PUBLISH_DELAY_MS, ids: ['a'] }],
    },
    {
      name: 'clearing a session is told at once, ending the wait of the burst before it',
      steps: [put(0, 'a'), { at: 5, op: (s) => s.clearSession('s') }],
      until: 100,
      told: [{ at: 5, ids: [] }],
    },
    {
      name: 'a cancellation that cancels a tool call is told at once',
      steps: [{ at: 0, op: (s) => s.setConversationEntries('s', [tool('t', 'running')]) }, { at: 3, op: (s) => s.cancelPendingToolCalls('s') }],
      until: 100,
      told: [{ at: 3, ids: ['t'] }],
    },
    {
      name: 'a second cancellation of the same session changes nothing and tells nothing',
      steps: [
        { at: 0, op: (s) => s.cancelPendingToolCalls('s') },
        { at: 50, op: (s) => s.cancelPendingToolCalls('s') },
      ],
      until: 200,
      told: [{ at: 0, ids: [] }],
    },
  ])('$name', ({ steps, until, told: expected }) => {
    const { clock, store, told } = storeOnClock();
    for (const step of steps) {
      clock.advanceTo(step.at);
      step.op(store);
    }
    clock.advanceTo(until);
    expect(told).toEqual(expected);
    // Whatever was told, the published state ends as the latest one.
    expect(store.getPublished()).toBe(store.getState());
  });

  it('reads see the latest state while the publication still waits', () => {
    const { clock, store, told } = storeOnClock();
    store.setConversationEntries('s', [user('a')]);
    clock.advanceTo(5);
    expect(store.getConversation('s').entries.map((e) => e.id)).toEqual(['a']);
    expect(store.getPublished().conversations.s).toBeUndefined();
    expect(told).toEqual([]);
  });
});

describe('conversation store: its own copy', () => {
  const summary = (entries: readonly ConversationEntry[]) => entries.map((e) => (e.type === 'tool_call' ? `T:${e.id}:${e.data.status}` : e.type));

  it('cancels exactly the open tool calls of the session it is asked for, until the cancellation is cleared', () => {
    const { store } = storeOnClock();
    const statuses = ['pending', 'in_progress', 'waiting_for_confirmation', 'running', 'completed', 'failed', 'rejected'];
    store.setConversationEntries('s', statuses.map((st) => tool(st, st)));
    store.setConversationEntries('other', [tool('o', 'running')]);
    store.cancelPendingToolCalls('s');
    expect(summary(store.getConversation('s').entries)).toEqual([
      'T:pending:cancelled',
      'T:in_progress:cancelled',
      'T:waiting_for_confirmation:cancelled',
      'T:running:cancelled',
      'T:completed:completed',
      'T:failed:failed',
      'T:rejected:rejected',
    ]);
    expect(summary(store.getConversation('other').entries)).toEqual(['T:o:running']);
    expect([store.isSessionCancelled('s'), store.isSessionCancelled('other')]).toEqual([true, false]);
    store.clearSessionCancellation('s');
    expect(store.isSessionCancelled('s')).toBe(false);
  });
});

describe('message history', () => {
  afterEach(() => {
    conversationStore.clearSession('h');
    useMessageHistoryStore.setState({ actions: {} });
  });

  it('names each action and keeps them in the order they came', () => {
    for (const [type, t] of [['keep-all', 20], ['reject-file', 10]] as const)
      useMessageHistoryStore.getState().addCheckpointAction('h', { type, messageId: 'u0', files: [], fileCount: 0, snapshotId: 'x' }, t);
    const actions = useMessageHistoryStore.getState().actions.h;
    expect(actions.map((a) => [a.type, a.timestamp])).toEqual([['keep-all', 20], ['reject-file', 10]]);
    for (const a of actions) expect(a.id).toMatch(new RegExp(`^action-${a.timestamp}-[0-9a-z]{9}$`));
  });

  it('removing the actions after a time keeps those at that time', () => {
    for (const t of [1, 2, 3]) useMessageHistoryStore.getState().addCheckpointAction('h', { type: 'keep-all', messageId: 'm', files: [], fileCount: 0, snapshotId: 'x' }, t);
    useMessageHistoryStore.getState().removeActionsAfterTimestamp('h', 2);
    expect(useMessageHistoryStore.getState().actions.h.map((a) => a.timestamp)).toEqual([1, 2]);
  });
});
