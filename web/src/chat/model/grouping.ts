// Grouping of a conversation list for its view: the tool calls of one step of the agent's work go
// into one card (titled with the plan step they serve), mode switches get a card of their own, plan
// updates collect in a group that shows nothing, and messages stand alone. The entry objects inside
// the groups are the list's own, so a group whose entries did not change compares equal item by item.
//
// `Grouper` keeps the grouping between list changes and regroups only the changed tail: every user
// message starts a round, and a round's groups never change once the next round began (a later entry
// only looks back to its round's user message), so the grouping restarts at the round that holds the
// first changed entry. `groupEntries` is the same walk over a whole list.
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

// The walk state at the start of a round: where its user message is in the list, how many groups
// came before it and the plan in force.
interface RoundStart {
  index: number;
  groupCount: number;
  plan: PlanData | null;
}

export class Grouper {
  private entries: readonly ConversationEntry[] = [];
  private groups: ConversationGroup[] = [];
  private rounds: RoundStart[] = [];
  // Title of a tool-call group -> index of the first group with that title.
  private titles = new Map<string, number>();
  private plan: PlanData | null = null;
  private newGroupNext = false;
  // How many entries the last update walked (for tests and benchmarks).
  lastWalked = 0;

  // The groups of `entries`; unchanged groups of earlier rounds are the same objects as before.
  update(entries: readonly ConversationEntry[]): ConversationGroup[] {
    if (entries === this.entries) return this.groups;
    const previous = this.entries;
    let changed = 0;
    const common = Math.min(previous.length, entries.length);
    while (changed < common && previous[changed] === entries[changed]) changed++;
    if (changed === entries.length && entries.length === previous.length) {
      this.entries = entries;
      return this.groups;
    }
    let from = changed;
    let groups = this.groups;
    // Appending a new round touches no group already made: the walk goes on from where it stopped.
    const newRound = changed === previous.length && entries[changed]?.type === 'user_message';
    if (newRound) groups = groups.slice();
    else {
      this.restartBefore(changed);
      from = this.rounds.length > 0 ? this.rounds[this.rounds.length - 1].index : 0;
      // The round start is walked again, so its record is made anew.
      if (this.rounds.length > 0) this.rounds.pop();
      groups = this.groups;
    }
    for (let i = from; i < entries.length; i++) this.walk(groups, entries[i], i);
    this.entries = entries;
    this.groups = groups;
    this.lastWalked = entries.length - from;
    return groups;
  }

  // Back to the state at the start of the round holding entry `index` (the first round when none).
  private restartBefore(index: number) {
    while (this.rounds.length > 0 && this.rounds[this.rounds.length - 1].index > index) this.rounds.pop();
    const start = this.rounds[this.rounds.length - 1];
    const groupCount = start?.groupCount ?? 0;
    this.groups = this.groups.slice(0, groupCount);
    this.plan = start?.plan ?? null;
    this.newGroupNext = false;
    for (const [title, at] of this.titles) if (at >= groupCount) this.titles.delete(title);
  }

  private walk(groups: ConversationGroup[], e: ConversationEntry, index: number) {
    const step = currentPlanStep(this.plan);
    // The last group that is not a plan update: plan groups show nothing and sit between the cards.
    const lastShown = (): ConversationGroup | undefined => {
      for (let i = groups.length - 1; i >= 0; i--) if (groups[i].type !== 'plan_group') return groups[i];
      return undefined;
    };
    const lastToolGroup = (title: string): ConversationGroup | undefined => {
      for (let i = groups.length - 1; i >= 0; i--) {
        const g = groups[i];
        if (g.type === 'user_message') return undefined;
        if (g.type === 'tool_calls_group' && (g.customTitle ?? '') === title) return g;
      }
      return undefined;
    };
    const pushToolGroup = (g: ConversationGroup) => {
      const title = g.customTitle ?? '';
      if (title && !this.titles.has(title)) this.titles.set(title, groups.length);
      groups.push(g);
    };
    const single = (entry: ConversationEntry, type: GroupType) => groups.push({ type, items: [entry], key: entry.id });
    // Groups of this walk are its own objects, so they can take items in place.
    const append = (g: ConversationGroup, entry: ConversationEntry) => {
      g.items = [...g.items, entry];
    };

    switch (e.type) {
      case 'user_message':
        this.rounds.push({ index, groupCount: groups.length, plan: this.plan });
        single(e, e.type);
        this.newGroupNext = false;
        break;
      case 'conversation_stopped':
      case 'edit-summary':
        single(e, e.type);
        this.newGroupNext = false;
        break;
      case 'assistant_message': {
        if (step) {
          const g = lastShown();
          if (g?.type === 'tool_calls_group' && g.customTitle === step) append(g, e);
          else pushToolGroup({ type: 'tool_calls_group', items: [e], key: groupKey('tool_calls_group', e, step), customTitle: step });
        } else {
          single(e, 'assistant_message');
          this.newGroupNext = true;
        }
        break;
      }
      case 'tool_call': {
        if (e.data.kind === 'switch_mode') {
          const title = e.data.title || 'Switch Mode';
          groups.push({ type: 'switch_mode_group', items: [e], key: groupKey('switch_mode_group', e, title) });
          // Calls after the switch belong below it, not in the card above.
          this.newGroupNext = true;
          break;
        }
        const title = step ?? '';
        const g = this.newGroupNext ? undefined : lastToolGroup(title);
        if (g) append(g, e);
        else
          pushToolGroup({
            type: 'tool_calls_group',
            items: [e],
            key: groupKey('tool_calls_group', e, title || undefined),
            ...(step ? { customTitle: step } : {}),
          });
        this.newGroupNext = false;
        break;
      }
      case 'plan': {
        if (e.data.entries.length === 0) break;
        const before = step;
        this.plan = e.data;
        const after = currentPlanStep(this.plan);
        // A completed step: the message that ended its group stands on its own afterwards.
        if (before && before !== after) {
          const g = lastToolGroup(before);
          const tail = g?.items[g.items.length - 1];
          if (g && tail?.type === 'assistant_message' && g.items.length >= 2) {
            g.items = g.items.slice(0, -1);
            single(tail, 'assistant_message');
          }
        }
        const running = this.plan.entries.find((p) => p.status === 'in_progress');
        if (running && !this.titles.has(running.content)) {
          pushToolGroup({
            type: 'tool_calls_group',
            items: [],
            key: `tool_calls_group-plan-${e.id}-${slug(running.content)}`,
            customTitle: running.content,
          });
        }
        const title = after ?? this.plan.entries[0]?.content ?? '';
        const last = groups[groups.length - 1];
        if (last?.type === 'plan_group' && (last.customTitle ?? '') === title) append(last, e);
        else
          groups.push({
            type: 'plan_group',
            items: [e],
            key: ['plan_group', e.id, e.data.status || 'unknown', String(e.timestamp), ...(title ? [slug(title)] : [])].join('-'),
            ...(title ? { customTitle: title } : {}),
          });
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
