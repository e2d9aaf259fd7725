// Grouping of a conversation list for its view: the tool calls of one step of the agent's work go
// into one card (titled with the plan step they serve), mode switches get a card of their own, plan
// updates collect in a group that shows nothing, and messages stand alone. The entry objects inside
// the groups are the list's own, so a group whose entries did not change compares equal item by item.
//
// `Grouper` keeps the grouping between list changes. An entry changed in place (a chunk, a tool
// call's update, a plan's steps closed at the end of a turn) takes its place in the group that
// holds it, and the groups stay as they are: a turn that ends with steps left does not regroup its
// round under a step the agent never started. New entries at the end go on from where the walk
// stopped. Only a list that holds other entries than before (a cut: Restore Checkpoint, Edit
// Message, Rerun) is walked again, from the round that holds the first entry that differs.
// `groupEntries` is the walk over a whole list.
//
// A plan titles the cards of its own round only: a new user message starts a round without a plan
// step, so an answer to the next prompt is not put under a step the last turn left pending.
import type { ConversationEntry, PlanData, ToolCallEntry } from './types';

export type GroupType =
  | 'user_message'
  | 'assistant_message'
  | 'conversation_stopped'
  | 'edit-summary'
  | 'tool_calls_group'
  | 'switch_mode_group'
  | 'plan_group';

export interface ConversationGroup {
  type: GroupType;
  items: ConversationEntry[];
  key: string;
  customTitle?: string;
}

const slug = (title: string) => title.trim().replace(/\s+/g, '-').toLowerCase();

// The step the agent works on: in the latest plan, the first entry after the last completed one;
// none when the plan's last entry is completed.
export function currentPlanStep(plan: PlanData | null): string | undefined {
  if (!plan || plan.entries.length === 0) return undefined;
  const entries = plan.entries;
  if (entries[entries.length - 1].status === 'completed') return undefined;
  let lastCompleted = -1;
  for (let i = entries.length - 1; i >= 0; i--)
    if (entries[i].status === 'completed') {
      lastCompleted = i;
      break;
    }
  return entries[lastCompleted + 1]?.content;
}

function groupKey(type: GroupType, first: ConversationEntry, title: string | undefined): string {
  return title ? `${type}-${first.id}-${slug(title)}` : `${type}-${first.id}`;
}

// Whether entry `b` is entry `a` where `a` was (changed in place, or not at all). A message's id is
// its place among the messages, so an answer given after a cut takes the id of the answer that was
// cut: its timestamp, kept while it streams, tells them apart. A tool call's timestamp is that of its
// last update: its id alone counts.
export const sameEntry = (a: ConversationEntry, b: ConversationEntry): boolean =>
  a === b ||
  (a.id === b.id && a.type === b.type && ((a.type !== 'user_message' && a.type !== 'assistant_message') || a.timestamp === b.timestamp));

// Where a round starts: its user message's place in the list and the number of groups before it.
interface RoundStart {
  index: number;
  groupCount: number;
}

export class Grouper {
  private entries: readonly ConversationEntry[] = [];
  private groups: ConversationGroup[] = [];
  // For each entry of the list, the index of the group that holds it (-1: none, a plan without
  // entries).
  private at: number[] = [];
  private rounds: RoundStart[] = [];
  // Title of a tool-call group -> index of the first group with that title.
  private titles = new Map<string, number>();
  // The plan in force (the latest of the round walked last) and its place in the list.
  private plan: PlanData | null = null;
  private planAt = -1;
  private newGroupNext = false;
  // Groups made or copied by the update under way: only these take changes in place, so a group
  // handed out before stays as it was.
  private own = new Set<ConversationGroup>();
  // How many entries the last update walked or refreshed (for tests and benchmarks).
  lastWalked = 0;

  // The groups of `entries`; groups that did not change are the same objects as before.
  update(entries: readonly ConversationEntry[]): ConversationGroup[] {
    if (entries === this.entries) return this.groups;
    const previous = this.entries;
    const common = Math.min(previous.length, entries.length);
    let first = 0;
    while (first < common && previous[first] === entries[first]) first++;
    if (first === entries.length && entries.length === previous.length) {
      this.entries = entries;
      return this.groups;
    }
    // The first place that holds another entry than before; a shorter list is cut at its end.
    let cut = first;
    while (cut < common && sameEntry(previous[cut], entries[cut])) cut++;
    const restart = cut < previous.length;
    this.groups = this.groups.slice();
    this.own = new Set();
    this.entries = entries;
    let walked = 0;
    // Rounds before the one walked again keep their groups; their changed entries are refreshed.
    const from = restart ? this.roundStartOf(cut) : previous.length;
    for (let i = first; i < Math.min(from, previous.length); i++)
      if (previous[i] !== entries[i]) {
        this.refresh(i, previous[i], entries[i]);
        walked++;
      }
    if (restart) this.restartAt(from);
    for (let i = from; i < entries.length; i++) this.walk(entries[i], i);
    this.lastWalked = walked + entries.length - from;
    this.own = new Set();
    return this.groups;
  }

  // Where the round holding entry `index` starts (0 for entries before the first user message).
  private roundStartOf(index: number): number {
    for (let r = this.rounds.length - 1; r >= 0; r--) if (this.rounds[r].index <= index) return this.rounds[r].index;
    return 0;
  }

  // Back to the state before entry `index`, the start of a round: its groups and those after go.
  private restartAt(index: number) {
    // Groups before the first user message belong to no round: from the list's start, none stays.
    let groupCount = 0;
    while (this.rounds.length > 0 && this.rounds[this.rounds.length - 1].index >= index) {
      const round = this.rounds.pop()!;
      if (round.index === index) groupCount = round.groupCount;
    }
    this.groups.length = groupCount;
    this.at.length = index;
    this.plan = null;
    this.planAt = -1;
    this.newGroupNext = false;
    for (const [title, at] of this.titles) if (at >= groupCount) this.titles.delete(title);
  }

  // Group `index` as the update's own copy, which may change.
  private writable(index: number): ConversationGroup {
    const g = this.groups[index];
    if (this.own.has(g)) return g;
    const copy = { ...g, items: g.items.slice() };
    this.groups[index] = copy;
    this.own.add(copy);
    return copy;
  }

  private push(g: ConversationGroup, entryIndex: number) {
    if (g.type === 'tool_calls_group' && g.customTitle && !this.titles.has(g.customTitle)) this.titles.set(g.customTitle, this.groups.length);
    this.own.add(g);
    if (entryIndex >= 0) this.at[entryIndex] = this.groups.length;
    this.groups.push(g);
  }

  private append(index: number, e: ConversationEntry, entryIndex: number) {
    this.writable(index).items.push(e);
    this.at[entryIndex] = index;
  }

  // The last group that is not a plan update: plan groups show nothing and sit between the cards.
  private lastShown(): number {
    for (let i = this.groups.length - 1; i >= 0; i--) if (this.groups[i].type !== 'plan_group') return i;
    return -1;
  }

  // The last tool-call group of the round titled `title` ('' for untitled), or -1.
  private lastToolGroup(title: string): number {
    for (let i = this.groups.length - 1; i >= 0; i--) {
      const g = this.groups[i];
      if (g.type === 'user_message') return -1;
      if (g.type === 'tool_calls_group' && (g.customTitle ?? '') === title) return i;
    }
    return -1;
  }

  // A step was completed: the message that ended its card stands on its own at the end.
  private completeStep(step: string) {
    const gi = this.lastToolGroup(step);
    if (gi < 0) return;
    const items = this.groups[gi].items;
    const tail = items[items.length - 1];
    if (tail?.type !== 'assistant_message') return;
    this.writable(gi).items.pop();
    // A card's items are in the order of the list: its last is the latest entry it holds.
    let entryIndex = this.at.length - 1;
    while (entryIndex >= 0 && this.at[entryIndex] !== gi) entryIndex--;
    this.push({ type: 'assistant_message', items: [tail], key: tail.id }, entryIndex);
  }

  // Entry `index` changed in place: its group takes the new entry. When it is the plan in force and
  // a step of it was completed, the step's closing message moves out of its card.
  private refresh(index: number, old: ConversationEntry, next: ConversationEntry) {
    const gi = this.at[index] ?? -1;
    if (gi >= 0) {
      const k = this.groups[gi].items.indexOf(old);
      if (k >= 0) this.writable(gi).items[k] = next;
    }
    if (next.type === 'plan' && index === this.planAt) {
      const before = currentPlanStep(this.plan);
      this.plan = next.data;
      if (before && before !== currentPlanStep(this.plan)) this.completeStep(before);
    }
  }

  private walk(e: ConversationEntry, index: number) {
    const step = currentPlanStep(this.plan);
    const single = (type: GroupType) => this.push({ type, items: [e], key: e.id }, index);
    this.at[index] = -1;
    switch (e.type) {
      case 'user_message':
        this.rounds.push({ index, groupCount: this.groups.length });
        single(e.type);
        // A plan titles the cards of its own round.
        this.plan = null;
        this.planAt = -1;
        this.newGroupNext = false;
        break;
      case 'conversation_stopped':
      case 'edit-summary':
        single(e.type);
        this.newGroupNext = false;
        break;
      case 'assistant_message': {
        if (step) {
          const gi = this.lastShown();
          const g = this.groups[gi];
          if (g?.type === 'tool_calls_group' && g.customTitle === step) this.append(gi, e, index);
          else this.push({ type: 'tool_calls_group', items: [e], key: groupKey('tool_calls_group', e, step), customTitle: step }, index);
        } else {
          single('assistant_message');
          this.newGroupNext = true;
        }
        break;
      }
      case 'tool_call': {
        if (e.data.kind === 'switch_mode') {
          const title = e.data.title || 'Switch Mode';
          this.push({ type: 'switch_mode_group', items: [e], key: groupKey('switch_mode_group', e, title) }, index);
          // Calls after the switch belong below it, not in the card above.
          this.newGroupNext = true;
          break;
        }
        const title = step ?? '';
        const gi = this.newGroupNext ? -1 : this.lastToolGroup(title);
        if (gi >= 0) this.append(gi, e, index);
        else
          this.push(
            {
              type: 'tool_calls_group',
              items: [e],
              key: groupKey('tool_calls_group', e, title || undefined),
              ...(step ? { customTitle: step } : {}),
            },
            index,
          );
        this.newGroupNext = false;
        break;
      }
      case 'plan': {
        if (e.data.entries.length === 0) break;
        this.plan = e.data;
        this.planAt = index;
        const after = currentPlanStep(this.plan);
        if (step && step !== after) this.completeStep(step);
        const running = this.plan.entries.find((p) => p.status === 'in_progress');
        if (running && !this.titles.has(running.content)) {
          this.push(
            {
              type: 'tool_calls_group',
              items: [],
              key: `tool_calls_group-plan-${e.id}-${slug(running.content)}`,
              customTitle: running.content,
            },
            -1,
          );
        }
        const title = after ?? this.plan.entries[0]?.content ?? '';
        const li = this.groups.length - 1;
        const last = this.groups[li];
        if (last?.type === 'plan_group' && (last.customTitle ?? '') === title) this.append(li, e, index);
        else
          this.push(
            {
              type: 'plan_group',
              items: [e],
              key: ['plan_group', e.id, e.data.status || 'unknown', String(e.timestamp), ...(title ? [slug(title)] : [])].join('-'),
              ...(title ? { customTitle: title } : {}),
            },
            index,
          );
        break;
      }
    }
  }
}

export function groupEntries(entries: readonly ConversationEntry[]): ConversationGroup[] {
  return new Grouper().update(entries);
}

// The latest plan entry of the list, if any.
export function lastPlan(entries: readonly ConversationEntry[]): PlanData | null {
  for (let i = entries.length - 1; i >= 0; i--) {
    const e = entries[i];
    if (e.type === 'plan' && e.data.entries.length > 0) return e.data;
  }
  return null;
}

// Rounds: a user message group with the groups after it, up to the next user message.
export function toRounds(groups: ConversationGroup[]): ConversationGroup[][] {
  const rounds: ConversationGroup[][] = [];
  for (const g of groups) {
    if (g.type === 'user_message' || rounds.length === 0) rounds.push([g]);
    else rounds[rounds.length - 1].push(g);
  }
  return rounds;
}

// A step's status as the card shows it.
export function stepStatus(status: string): 'waiting_for_confirmation' | 'cancelled' | 'in_progress' | 'failed' | 'completed' {
  switch (status) {
    case 'waiting_for_confirmation':
    case 'cancelled':
    case 'completed':
      return status;
    case 'rejected':
    case 'failed':
      return 'failed';
    default:
      return 'in_progress';
  }
}

export const toolCallsOf = (g: ConversationGroup): ToolCallEntry[] =>
  g.items.filter((i): i is ToolCallEntry => i.type === 'tool_call');
