// Incremental grouping against a full regroup: after every change of a conversation list (a chunk, a
// tool-call update, a plan update, the end of a turn, a cut), the grouper that kept its state must
// give exactly the groups of a fresh walk over the whole list, and leave earlier rounds untouched.
import { ConversationModel, ProcessedKeys } from '../conversation';
import { Grouper, groupEntries } from '../grouping';
import type { ConversationEntry, SessionUpdate } from '../types';

const SID = 'sess-g';

type Step =
  | { user: string }
  | { update: SessionUpdate }
  | { endTurn: true }
  | { stop: true }
  | { cut: number };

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
    name: 'a plan whose steps complete one after another',
    steps: [
      { user: 'plan it' },
      plan('in_progress', 'pending', 'pending'),
      call('a'),
      text('read it'),
      done('a'),
      plan('completed', 'in_progress', 'pending'),
      call('b', 'edit'),
      thought('hmm'),
      text('edited'),
      plan('completed', 'completed', 'in_progress'),
      plan('completed', 'completed', 'in_progress'),
      call('c', 'execute'),
      done('b'),
      { endTurn: true },
      { user: 'again' },
      call('d'),
      plan('completed', 'completed', 'completed'),
      text('all done'),
    ],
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
    else m.setEntries(m.entries.slice(0, step.cut));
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

  it('walks only the last round when the list grows and keeps earlier groups as they were', () => {
    const grouper = new Grouper();
    const steps: Step[] = [];
    for (let r = 0; r < 20; r++) steps.push({ user: `round ${r}` }, call(`t${r}`), text('a'), text('b'), done(`t${r}`));
    let before: ReturnType<Grouper['update']> = [];
    run(steps, (entries) => {
      const groups = grouper.update(entries);
      // A round here holds at most its user message, a tool call and one assistant message.
      expect(grouper.lastWalked).toBeLessThanOrEqual(3);
      // Every group before the last round's user message is the object it was.
      const kept = before.map((g) => g.type).lastIndexOf('user_message');
      for (let i = 0; i < kept; i++) expect(groups[i]).toBe(before[i]);
      before = groups.slice();
    });
  });

  it('answers the same groups for the same list', () => {
    const grouper = new Grouper();
    run(cases[2].steps, (entries) => {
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
