// The conversation list: groups cut into rounds, each beginning with its user message; the list
// keeps to the bottom while new content arrives and the user has not scrolled away.
import { memo, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { ArrowDown, RotateCcw } from 'lucide-react';
import { useGlobalStore } from '../../shell/stores/global-store';
import { groupEntries, toRounds, toolCallsOf, type ConversationGroup } from '../model/grouping';
import type { AssistantMessageEntry, ConversationEntry, PlanData } from '../model/types';
import { useChatController } from './chat-context';
import { EditSummaryCard } from '../../review/views/EditSummaryCard';
import { AssistantMessage, UserMessage } from './Messages';
import { SwitchModeCard, ToolCallGroupCard, WorkingIndicator } from './ToolCalls';

const sameItems = (a: ConversationGroup, b: ConversationGroup) =>
  a.type === b.type &&
  a.key === b.key &&
  a.customTitle === b.customTitle &&
  a.items.length === b.items.length &&
  a.items.every((x, i) => x === b.items[i]);

const GroupView = memo(
  function GroupView({ group, plan, shouldCollapse }: { group: ConversationGroup; plan: PlanData | null; shouldCollapse: boolean }) {
    const controller = useChatController();
    const first = group.items[0];
    switch (group.type) {
      case 'user_message':
        return first?.type === 'user_message' ? <UserMessage entry={first} /> : null;
      case 'assistant_message':
        return first?.type === 'assistant_message' ? <AssistantMessage entry={first} /> : null;
      case 'edit-summary':
        return first?.type === 'edit-summary' && controller ? <EditSummaryCard entry={first} review={controller.review} /> : null;
      case 'conversation_stopped':
        return (
          <div className="conversation-stopped" data-testid="conversation-stopped">
            <span>Conversation stopped</span>
            <button className="link-button" data-testid="rerun-button" onClick={() => void controller?.rerun()}>
              <RotateCcw size={12} /> Rerun
            </button>
          </div>
        );
      case 'switch_mode_group':
        return (
          <>
            {toolCallsOf(group).map((t) => (
              <SwitchModeCard key={t.id} step={t.data} />
            ))}
          </>
        );
      case 'tool_calls_group':
        return (
          <ToolCallGroupCard
            steps={toolCallsOf(group).filter((t) => t.data.kind !== 'switch_mode')}
            messages={group.items.filter((i): i is AssistantMessageEntry => i.type === 'assistant_message')}
            plan={plan}
            customTitle={group.customTitle}
            shouldCollapse={shouldCollapse}
          />
        );
      default:
        return null;
    }
  },
  (a, b) => sameItems(a.group, b.group) && a.plan === b.plan && a.shouldCollapse === b.shouldCollapse,
);

function unfinished(round: ConversationGroup[]): boolean {
  return round.some(
    (g) => g.type === 'tool_calls_group' && toolCallsOf(g).some((t) => !['completed', 'failed', 'cancelled', 'rejected'].includes(t.data.status)),
  );
}

export function ConversationList({
  entries,
  plan,
  isLoadingPrompt,
}: {
  entries: readonly ConversationEntry[];
  plan: PlanData | null;
  isLoadingPrompt: boolean;
}) {
  const groups = useMemo(() => groupEntries(entries), [entries]);
  const rounds = useMemo(() => toRounds(groups), [groups]);
  const stepsLoading = useGlobalStore((s) => s.toolCallStepsLoading);
  const scroller = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const [showJump, setShowJump] = useState(false);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && atBottom.current) el.scrollTop = el.scrollHeight;
  });

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const bottom = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
    atBottom.current = bottom;
    setShowJump(!bottom);
  };

  return (
    <div className="conversation-list" ref={scroller} onScroll={onScroll} data-testid="conversation-list" data-entry-count={entries.length}>
      <div className="conversation-column">
        {rounds.map((round, r) => {
          const last = r === rounds.length - 1;
          return (
            <div key={round[0].key} className={last ? 'round last' : 'round'}>
              {round.map((g, i) => {
                const next = round[i + 1];
                const collapse = g.type === 'tool_calls_group' && !g.customTitle && next?.type === 'assistant_message' && i + 1 === round.length - 1;
                return <GroupView key={g.key} group={g} plan={plan} shouldCollapse={collapse} />;
              })}
              {last && isLoadingPrompt && !unfinished(round) && !stepsLoading && <WorkingIndicator />}
            </div>
          );
        })}
      </div>
      {showJump && (
        <button
          className="scroll-bottom"
          aria-label="Scroll to bottom"
          onClick={() => {
            const el = scroller.current;
            if (el) el.scrollTop = el.scrollHeight;
            atBottom.current = true;
            setShowJump(false);
          }}
        >
          <ArrowDown size={14} />
        </button>
      )}
    </div>
  );
}
