// Incremental grouping against a full regroup: after every change of a conversation list (a chunk, a
// tool-call update, a plan update, the end of a turn, a cut), the grouper that kept its state must
// give exactly the groups of a fresh walk over the whole list, and leave earlier rounds untouched.
// The one change a fresh walk does not repeat is a plan changed in place (its steps closed at the end
// of a turn or by a stop): the round keeps its cards, and only a step's closing message moves out.
import { ConversationModel, ProcessedKeys } from '../conversation';
import { Grouper, groupEntries, type ConversationGroup } from '../grouping';
import type { ConversationEntry, SessionUpdate } from '../types';

const SID = 'sess-g';

type Step =
  | { user: string }
  | { update: SessionUpdate }
  | { endTurn: true }
  | { stop: true }
  | { cut: number }
  | { shows: string[] };

const text = (t: string): Step => ({ update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: t } } });
const thought = (t: string): Step => ({ update: { sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: t } } });
const call = (id: string, kind = 'read', status = 'in_progress'): Step => ({
  update: { sessionUpdate: 'tool_call', toolCallId: id, title: `${kind} ${id}`, kind, status },
});
const done = (id: string, status = 'completed'): Step => ({ update: { sessionUpdate: 'tool_call_update', toolCallId: id, status } });
const plan = (...statuses: string[]): Step => ({
  update: { sessionUpdate: 'plan', entries: statuses.map((status, i) => ({ content: `Step ${i + 1}`, status })) },
});

const cases: { name: string; steps: Step[] }[] = [
  {
    name: 'tool calls and messages without a plan',
    steps: [{ user: 'go' }, call('a'), call('b'), done('a'), text('so '), text('far'), call('c'), done('b'), done('c'), text('end')],
  },
  {
    name: 'mode switches between tool calls',
    steps: [{ user: 'go' }, call('a'), call('m', 'switch_mode'), call('b'), done('m'), call('n', 'switch_mode'), text('x')],
  },
  {
    name: 'several rounds with a stop, updates of an earlier round and a cut',
    steps: [
      { user: 'one' },
      call('a'),
      text('first'),
      { endTurn: true },
      { user: 'two' },
      call('b'),
      call('c'),
      { stop: true },
      done('b'),
      { user: 'three' },
      done('a', 'failed'),
      text('third'),
      { cut: 5 },
      text('after the cut'),
      call('e'),
      { cut: 0 },
      { user: 'fresh' },
      text('start'),
    ],
  },
  {
    name: 'entries before the first user message, cut among them',
    steps: [text('before any prompt'), call('a'), { user: 'go' }, text('x'), { cut: 1 }, call('b'), { user: 'again' }, { cut: 0 }, text('anew')],
  },
  {
    name: 'a plan made in a later round, with late updates of the tool calls of its steps',
    steps: [
      { user: 'no plan' },
      call('a'),
      text('ok'),
      { user: 'with a plan' },
      call('x0'),
      plan('in_progress', 'pending'),
      call('x'),
      text('x done'),
      plan('completed', 'in_progress'),
      call('y'),
      done('x'),
      done('x0'),
      { cut: 6 },
      plan('pending', 'in_progress'),
      done('x0', 'failed'),
    ],
  },
];

// What the view shows of the groups (plan groups show nothing): messages by their text, cards by
// their title and items (tool calls by id and status, messages by text).
function shape(groups: ConversationGroup[]): string[] {
  const say = (e: ConversationEntry) =>
    e.type === 'tool_call' ? `${e.id}:${e.data.status}` : e.type === 'assistant_message' ? `"${e.chunks.map((c) => c.content).join('')}"` : e.type;
  return groups
    .filter((g) => g.type !== 'plan_group')
    .map((g) => {
      const first = g.items[0];
      if (g.type === 'user_message' && first?.type === 'user_message') return `user ${first.content}`;
      if (g.type === 'assistant_message') return `message ${first ? say(first) : ''}`;
      if (g.type === 'tool_calls_group') return `card ${g.customTitle ?? '(untitled)'}: ${g.items.map(say).join(', ')}`;
      return g.type;
    });
}

// Rounds whose plan changes in place, with what they show at each `shows` step.
const planSteps: Step[] = [
  { user: 'plan it' },
  plan('in_progress', 'pending', 'pending'),
  call('a'),
  text('read it'),
  done('a'),
  plan('completed', 'in_progress', 'pending'),
  { shows: ['user plan it', 'card Step 1: a:completed', 'message "read it"', 'card Step 2: '] },
  call('b', 'edit'),
  thought('hmm'),
  text('edited'),
  plan('completed', 'completed', 'in_progress'),
  plan('completed', 'completed', 'in_progress'),
  call('c', 'execute'),
  done('b'),
  { shows: ['user plan it', 'card Step 1: a:completed', 'message "read it"', 'card Step 2: b:completed', 'message "hmmedited"', 'card Step 3: c:in_progress'] },
  { endTurn: true },
  // The open call is cancelled where it stands; the step completed had no closing message.
  { shows: ['user plan it', 'card Step 1: a:completed', 'message "read it"', 'card Step 2: b:completed', 'message "hmmedited"', 'card Step 3: c:cancelled'] },
  { user: 'again' },
  call('d'),
  plan('completed', 'completed', 'completed'),
  text('all done'),
  {
    shows: [
      'user plan it', 'card Step 1: a:completed', 'message "read it"', 'card Step 2: b:completed', 'message "hmmedited"', 'card Step 3: c:cancelled',
      'user again', 'card (untitled): d:in_progress', 'message "all done"',
    ],
  },
];

const inPlace: { name: string; steps: Step[] }[] = [
  {
    name: 'a turn that ends with a step left keeps its tool call in its card and its answer stands alone',
    steps: [
      { user: 'go' },
      plan('completed', 'in_progress', 'pending'),
      call('a'),
      done('a'),
      text('The answer.'),
      { shows: ['user go', 'card Step 2: a:completed, "The answer."'] },
      { endTurn: true },
      { shows: ['user go', 'card Step 2: a:completed', 'message "The answer."'] },
      // The next round has no step of that plan: its answer is a message of its own.
      { user: 'next' },
      text('The next answer.'),
      { endTurn: true },
      { shows: ['user go', 'card Step 2: a:completed', 'message "The answer."', 'user next', 'message "The next answer."'] },
    ],
  },
  {
    name: 'a card of one message: the message moves out when a later plan completes the step',
    steps: [
      { user: 'go' },
      plan('in_progress', 'pending'),
      text('Only words.'),
      { shows: ['user go', 'card Step 1: "Only words."'] },
      plan('completed', 'in_progress'),
      { shows: ['user go', 'card Step 1: ', 'message "Only words."', 'card Step 2: '] },
    ],
  },
  {
    name: 'a card of one message: the message moves out when the end of the turn completes the step',
    steps: [{ user: 'go' }, plan('in_progress'), text('Done.'), { endTurn: true }, { shows: ['user go', 'card Step 1: ', 'message "Done."'] }],
  },
  {
    name: 'a stop cancels in place and moves nothing',
    steps: [
      { user: 'go' },
      plan('completed', 'in_progress', 'pending'),
      call('a'),
      text('so far'),
      { stop: true },
      { shows: ['user go', 'card Step 2: a:cancelled, "so far"', 'conversation_stopped'] },
    ],
  },
  {
    name: 'a plan left pending by a turn does not title the tool calls of the next round',
    steps: [
      { user: 'go' },
      plan('pending', 'pending'),
      call('a'),
      text('first'),
      { endTurn: true },
      { shows: ['user go', 'card Step 1: a:cancelled, "first"'] },
      { user: 'next' },
      call('b'),
      text('second'),
      { shows: ['user go', 'card Step 1: a:cancelled, "first"', 'user next', 'card (untitled): b:in_progress', 'message "second"'] },
    ],
  },
  { name: 'a plan whose steps complete one after another', steps: planSteps },
];

function run(steps: Step[], each: (entries: readonly ConversationEntry[], step: Step) => void) {
  let t = 1000;
  const m = new ConversationModel(SID, { processed: new ProcessedKeys(), now: () => (t += 7), uuid: () => `u${t}` });
  for (const step of steps) {
    if ('user' in step) {
      m.beginRound();
      m.addUserMessage(step.user);
    } else if ('update' in step) m.intake({ agentId: 'claude-code', response: { sessionId: SID, update: step.update } });
    else if ('endTurn' in step) m.endTurn();
    else if ('stop' in step) m.stop(true);
    else if ('cut' in step) m.setEntries(m.entries.slice(0, step.cut));
    each(m.entries, step);
  }
}

describe('Grouper', () => {
  it.each(cases)('gives the groups of a full regroup after every change: $name', ({ steps }) => {
    const grouper = new Grouper();
    run(steps, (entries) => {
      expect(grouper.update(entries)).toEqual(groupEntries(entries));
    });
  });

  it.each(inPlace)('refreshes the groups in place when the list changes without new entries: $name', ({ steps }) => {
    const grouper = new Grouper();
    let groups: ConversationGroup[] = [];
    run(steps, (entries, step) => {
      const before = groups;
      groups = grouper.update(entries);
      if ('shows' in step) expect(shape(groups)).toEqual(step.shows);
      // A change in place walks only the entries that changed (the end of a turn: the plan and the
      // calls it closed), and leaves the groups of earlier rounds as they were.
      if ('endTurn' in step || 'stop' in step) {
        expect(grouper.lastWalked).toBeLessThanOrEqual(3);
        const kept = before.map((g) => g.type).lastIndexOf('user_message');
        for (let i = 0; i < kept; i++) expect(groups[i]).toBe(before[i]);
      }
    });
  });

  it('walks only the last round when the list grows and keeps earlier groups as they were', () => {
    const grouper = new Grouper();
    const steps: Step[] = [];
    for (let r = 0; r < 20; r++)
      steps.push({ user: `round ${r}` }, call(`t${r}`), text('a'), text('b'), done(`t${r}`), plan('completed', 'in_progress'), call(`u${r}`), text('c'), { endTurn: true });
    let before: ReturnType<Grouper['update']> = [];
    run(steps, (entries) => {
      const groups = grouper.update(entries);
      // An update here walks at most a few entries: what it added or changed.
      expect(grouper.lastWalked).toBeLessThanOrEqual(3);
      // Every group before the last round's user message is the object it was.
      const kept = before.map((g) => g.type).lastIndexOf('user_message');
      for (let i = 0; i < kept; i++) expect(groups[i]).toBe(before[i]);
      before = groups.slice();
    });
  });

  it('answers the same groups for the same list', () => {
    const grouper = new Grouper();
    run(planSteps, (entries) => {
      const groups = grouper.update(entries);
      expect(grouper.update(entries)).toBe(groups);
      expect(grouper.update(entries.slice())).toBe(groups);
    });
  });

  it('collects plan updates into a plan group keyed by its first plan and status', () => {
    let groups: ReturnType<typeof groupEntries> = [];
    run([{ user: 'p' }, plan('in_progress', 'pending'), plan('in_progress', 'in_progress'), call('a')], (entries) => {
      groups = groupEntries(entries);
    });
    // Both plans serve the same step: one plan group after the step's (then empty) card.
    expect(groups.map((g) => [g.type, g.items.length])).toEqual([
      ['user_message', 1],
      ['tool_calls_group', 1],
      ['plan_group', 2],
    ]);
    const planGroups = groups.filter((g) => g.type === 'plan_group');
    expect(planGroups[0].customTitle).toBe('Step 1');
    expect(planGroups[0].key).toMatch(/^plan_group-plan-sess-g-active-\d+-step-1$/);
  });
});
