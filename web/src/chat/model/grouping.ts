// Grouping of a conversation list for its view: the tool calls of one step of the agent's work go
// into one card (titled with the plan step they serve), mode switches get a card of their own, and
// messages stand alone. Groups are rebuilt from the list; the entry objects inside them are the
// list's own, so a group whose entries did not change compares equal item by item.
import type { ConversationEntry, PlanData, ToolCallEntry } from './types';

export type GroupType =
  | 'user_message'
  | 'assistant_message'
  | 'conversation_stopped'
  | 'edit-summary'
  | 'tool_calls_group'
  | 'switch_mode_group';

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

export function groupEntries(entries: readonly ConversationEntry[]): ConversationGroup[] {
  const groups: ConversationGroup[] = [];
  let plan: PlanData | null = null;
  let newGroupNext = false;
  const lastToolGroup = (title: string): ConversationGroup | undefined => {
    for (let i = groups.length - 1; i >= 0; i--) {
      const g = groups[i];
      if (g.type === 'user_message') return undefined;
      if (g.type === 'tool_calls_group' && (g.customTitle ?? '') === title) return g;
    }
    return undefined;
  };
  const single = (e: ConversationEntry, type: GroupType) => groups.push({ type, items: [e], key: e.id });

  // A completed step: the message that ended its group stands on its own afterwards.
  const moveTrailingMessage = (previousStep: string | undefined) => {
    if (!previousStep) return;
    const g = lastToolGroup(previousStep);
    const tail = g?.items[g.items.length - 1];
    if (!g || tail?.type !== 'assistant_message' || g.items.length < 2) return;
    g.items = g.items.slice(0, -1);
    single(tail, 'assistant_message');
  };

  for (const e of entries) {
    const step = currentPlanStep(plan);
    switch (e.type) {
      case 'user_message':
      case 'conversation_stopped':
      case 'edit-summary':
        single(e, e.type);
        newGroupNext = false;
        break;
      case 'assistant_message': {
        if (step) {
          const g = groups[groups.length - 1];
          if (g?.type === 'tool_calls_group' && g.customTitle === step) g.items = [...g.items, e];
          else groups.push({ type: 'tool_calls_group', items: [e], key: groupKey('tool_calls_group', e, step), customTitle: step });
        } else {
          single(e, 'assistant_message');
          newGroupNext = true;
        }
        break;
      }
      case 'tool_call': {
        if (e.data.kind === 'switch_mode') {
          const title = e.data.title || 'Switch Mode';
          groups.push({ type: 'switch_mode_group', items: [e], key: groupKey('switch_mode_group', e, title) });
          // Calls after the switch belong below it, not in the card above.
          newGroupNext = true;
          break;
        }
        const title = step ?? '';
        const g = newGroupNext ? undefined : lastToolGroup(title);
        const last = groups[groups.length - 1];
        if (g && (g === last || last.type !== 'user_message')) g.items = [...g.items, e];
        else
          groups.push({
            type: 'tool_calls_group',
            items: [e],
            key: groupKey('tool_calls_group', e, title || undefined),
            ...(step ? { customTitle: step } : {}),
          });
        newGroupNext = false;
        break;
      }
      case 'plan': {
        if (e.data.entries.length === 0) break;
        const before = step;
        plan = e.data;
        const after = currentPlanStep(plan);
        if (before && before !== after) moveTrailingMessage(before);
        const running = plan.entries.find((p) => p.status === 'in_progress');
        if (running && !groups.some((g) => g.type === 'tool_calls_group' && g.customTitle === running.content)) {
          groups.push({
            type: 'tool_calls_group',
            items: [],
            key: `tool_calls_group-plan-${e.id}-${slug(running.content)}`,
            customTitle: running.content,
          });
        }
        break;
      }
    }
  }
  return groups;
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
