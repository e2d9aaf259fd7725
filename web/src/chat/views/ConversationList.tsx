// The conversation list: groups cut into rounds, each beginning with its user message; the list
// keeps to the bottom (with a spring) while new content arrives and the user has not scrolled away,
// and the last round is tall enough for its user message to reach the top.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { ArrowDown, RotateCcw } from 'lucide-react';
import { useGlobalStore } from '../../shell/stores/global-store';
import { Grouper, sameEntry, toRounds, toolCallsOf, type ConversationGroup } from '../model/grouping';
import type { MessageRefs } from '../model/message-refs';
import type { AssistantMessageEntry, ConversationEntry, PlanData } from '../model/types';
import { useChatController } from './chat-context';
import { EditSummaryCard } from '../../review/views/EditSummaryCard';
import { AssistantMessage, UserMessage } from './Messages';
import { SwitchModeCard, ToolCallGroupCard, WorkingIndicator } from './ToolCalls';
import { ViewFlags, ViewFlagsContext } from './view-state';

const sameItems = (a: ConversationGroup, b: ConversationGroup) =>
  a.type === b.type &&
  a.key === b.key &&
  a.customTitle === b.customTitle &&
  a.items.length === b.items.length &&
  a.items.every((x, i) => x === b.items[i]);

const GroupView = memo(
  function GroupView({
    group,
    plan,
    shouldCollapse,
    live,
  }: {
    group: ConversationGroup;
    plan: PlanData | null;
    shouldCollapse: boolean;
    live: boolean;
  }) {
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
            entryId={first?.id}
            steps={toolCallsOf(group).filter((t) => t.data.kind !== 'switch_mode')}
            messages={group.items.filter((i): i is AssistantMessageEntry => i.type === 'assistant_message')}
            plan={plan}
            customTitle={group.customTitle}
            shouldCollapse={shouldCollapse}
            live={live}
          />
        );
      default:
        return null;
    }
  },
  (a, b) => sameItems(a.group, b.group) && a.plan === b.plan && a.shouldCollapse === b.shouldCollapse && a.live === b.live,
);

type Register = (id: string, el: HTMLElement | null) => void;

// A message's slot in the list: its element is registered for `scrollToMessage` once, when it
// mounts (a ref made anew per render would unregister and register every message of the list on
// every commit).
function MessageSlot({ id, register, children }: { id: string; register: Register; children: React.ReactNode }) {
  const ref = useCallback((el: HTMLDivElement | null) => register(id, (el?.firstElementChild as HTMLElement | null) ?? null), [id, register]);
  return (
    <div className="message-slot" ref={ref}>
      {children}
    </div>
  );
}

interface RoundProps {
  round: ConversationGroup[];
  plan: PlanData | null;
  last: boolean;
  // A turn runs in this round.
  live: boolean;
  minHeight: number | undefined;
  working: boolean;
  register: Register | undefined;
  contentEnd: React.RefObject<HTMLDivElement | null> | undefined;
  keyOf: (g: ConversationGroup) => string;
}

// One round of the list. The grouping hands out the same group objects for a round that did not
// change, so an earlier round renders only when the plan or the panel's size does: a new turn
// costs the list its own round, not a walk over every round before it.
const RoundView = memo(
  function RoundView({ round, plan, last, live, minHeight, working, register, contentEnd, keyOf }: RoundProps) {
    return (
      <div className={last ? 'round last' : 'round'} style={minHeight !== undefined ? { minHeight } : undefined}>
        {round.map((g, i) => {
          const next = round[i + 1];
          const collapse = g.type === 'tool_calls_group' && !g.customTitle && next?.type === 'assistant_message' && i + 1 === round.length - 1;
          const key = keyOf(g);
          const view = <GroupView key={key} group={g} plan={plan} shouldCollapse={collapse} live={live} />;
          if (!register || (g.type !== 'user_message' && g.type !== 'assistant_message')) return view;
          return (
            <MessageSlot key={key} id={g.items[0]?.id} register={register}>
              {view}
            </MessageSlot>
          );
        })}
        {working && <WorkingIndicator />}
        {contentEnd && <div ref={contentEnd} className="content-end" aria-hidden="true" />}
      </div>
    );
  },
  (a, b) =>
    a.plan === b.plan &&
    a.last === b.last &&
    a.live === b.live &&
    a.minHeight === b.minHeight &&
    a.working === b.working &&
    a.register === b.register &&
    a.contentEnd === b.contentEnd &&
    a.keyOf === b.keyOf &&
    a.round.length === b.round.length &&
    a.round.every((g, i) => g === b.round[i]),
);

function unfinished(round: ConversationGroup[]): boolean {
  return round.some(
    (g) => g.type === 'tool_calls_group' && toolCallsOf(g).some((t) => !['completed', 'failed', 'cancelled', 'rejected'].includes(t.data.status)),
  );
}

// Lists whose agent waits for the user (a permission question is open). While any does, the page's
// chat motion is paused: nothing changes until the user answers.
let awaitingLists = 0;
function useAwaitingUser(awaiting: boolean) {
  useEffect(() => {
    if (!awaiting) return;
    awaitingLists++;
    document.documentElement.dataset.awaitingUser = 'true';
    return () => {
      awaitingLists--;
      if (awaitingLists === 0) delete document.documentElement.dataset.awaitingUser;
    };
  }, [awaiting]);
}

const waitsForUser = (round: ConversationGroup[] | undefined) =>
  !!round?.some((g) => g.type === 'tool_calls_group' && toolCallsOf(g).some((t) => t.data.status === 'waiting_for_confirmation'));

// The message column's maximum width for a panel width.
export function columnWidthFor(panelWidth: number): number {
  if (panelWidth > 1512) return 1280;
  if (panelWidth > 1440) return 1152;
  if (panelWidth > 1280) return 1024;
  if (panelWidth > 1024) return 896;
  return 768;
}

// One step of the spring that keeps the list at the bottom (per frame: the velocity keeps its
// damped part and gains the stiffness times the distance, over the mass). It never passes the
// target: the bottom is as far as the list goes. Answers the next position and velocity.
export const SPRING = { damping: 0.9, stiffness: 0.02, mass: 1.1 };
export function springStep(position: number, velocity: number, target: number): [number, number] {
  const v = (SPRING.damping * velocity + SPRING.stiffness * (target - position)) / SPRING.mass;
  const next = position + v;
  if ((target - position) * (target - next) <= 0) return [target, 0];
  return [next, v];
}

// How close to the end counts as being at the bottom, px.
const AT_BOTTOM = 40;
// A spring that has not arrived after this many frames jumps the rest of the way.
const MAX_SPRING_STEPS = 240;
// Space left under the last round's minimum height, px.
const LAST_ROUND_GAP = 30;

// The panel size the list lays out for: the scroller's client box, followed as it resizes.
function useBox(el: React.RefObject<HTMLDivElement | null>): { width: number; height: number } {
  const [box, setBox] = useState({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const node = el.current;
    if (!node) return;
    const read = () => {
      const next = { width: node.clientWidth, height: node.clientHeight };
      setBox((b) => (b.width === next.width && b.height === next.height ? b : next));
    };
    read();
    const observer = new ResizeObserver(read);
    observer.observe(node);
    return () => observer.disconnect();
  }, [el]);
  return box;
}

// Keeps the scroller at the bottom with a spring while content grows and the user is there. The
// animation runs only while the distance to the bottom is not yet covered.
function useSpringToBottom(el: React.RefObject<HTMLDivElement | null>) {
  const atBottom = useRef(true);
  // The spring keeps its own position: the page rounds what is written to scrollTop, and small
  // steps read back from it would never arrive.
  const motion = useRef<{ frame: number; velocity: number; position: number; steps: number } | null>(null);
  // The position the spring set last: a scroll event at or below it is the spring's own.
  const placed = useRef(0);
  const stop = () => {
    if (motion.current) cancelAnimationFrame(motion.current.frame);
    motion.current = null;
  };
  // `glide`: with the spring (content streaming in); else at once, so that nothing moves under a
  // pointer that is about to answer a question or press a button of the list.
  const follow = (glide: boolean) => {
    const node = el.current;
    if (!node || !atBottom.current) return;
    if (!glide) {
      stop();
      node.scrollTop = placed.current = node.scrollHeight - node.clientHeight;
      return;
    }
    if (motion.current) return;
    if (node.scrollHeight - node.clientHeight - node.scrollTop < 1) return;
    const tick = () => {
      const m = motion.current;
      if (!m || !atBottom.current) return stop();
      const target = node.scrollHeight - node.clientHeight;
      const [next, velocity] = springStep(m.position, m.velocity, target);
      m.steps++;
      if ((Math.abs(target - next) < 1 && Math.abs(velocity) < 1) || m.steps > MAX_SPRING_STEPS) {
        node.scrollTop = placed.current = target;
        motion.current = null;
        return;
      }
      node.scrollTop = placed.current = m.position = next;
      m.velocity = velocity;
      m.frame = requestAnimationFrame(tick);
    };
    motion.current = { frame: requestAnimationFrame(tick), velocity: 0, position: node.scrollTop, steps: 0 };
  };
  useEffect(() => stop, []);
  const moving = (node: HTMLDivElement) => motion.current !== null && node.scrollTop >= placed.current - 1;
  return { atBottom, follow, stop, moving };
}

// A long conversation can arrive at once (a stored session replayed from the history): mounting
// all its rounds would hold the page for seconds and leave every later layout walking all of
// them. Rounds that arrive a few at a time (a conversation going on) mount as they come; of a
// batch only the newest rounds mount, and older ones go in above them as the user scrolls up.
// While the user stays at the bottom (`atBottom`), a new round lets the oldest mounted ones go, so
// that the list keeps its newest `LIVE_ROUNDS`: the rounds out of view above hold no elements, no
// store subscriptions and no layout, and a turn costs the page the same at turn 200 as at turn 20.
// They come back as the user scrolls up, as a replay's do, and as the user left them: their views
// keep their flags (what is expanded or open) in the list's `ViewFlags`.
export const FIRST_ROUNDS = 8;
export const ROUNDS_AT_ONCE = 3;
export const MORE_ROUNDS = 10;
export const LIVE_ROUNDS = 20;
export function useMountedRounds(total: number, atBottom?: { readonly current: boolean }): [count: number, more: () => void] {
  const [state, setState] = useState(() => ({ total, count: Math.min(total, FIRST_ROUNDS) }));
  let current = state;
  if (state.total !== total) {
    const grown = total - state.total;
    let count = grown <= 0 ? state.count : grown <= ROUNDS_AT_ONCE ? state.count + grown : Math.max(FIRST_ROUNDS, state.count);
    if (grown > 0 && atBottom?.current) count = Math.min(count, LIVE_ROUNDS);
    current = { total, count: Math.min(count, total) };
    setState(current);
  }
  const more = useCallback(() => setState((s) => (s.count >= s.total ? s : { ...s, count: Math.min(s.total, s.count + MORE_ROUNDS) })), []);
  return [current.count, more];
}

// How close to the top of the mounted rounds the user may scroll before older ones go in, px.
const NEAR_TOP = 400;

// The first place where `after` no longer holds the entries of `before` (`before.length` when it
// holds them all: the list grew, or changed in place). Streaming and new turns leave the entry seen
// last where it was, which one comparison tells; only a list that changed there is walked.
function firstCut(before: readonly ConversationEntry[], after: readonly ConversationEntry[]): number {
  const last = before.length - 1;
  if (last < 0 || (after.length > last && sameEntry(before[last], after[last]))) return before.length;
  const common = Math.min(before.length, after.length);
  let i = 0;
  while (i < common && sameEntry(before[i], after[i])) i++;
  return i;
}

// Follows the list for cuts (Restore Checkpoint, Edit Message and Rerun replace it by a shorter
// prefix of itself) and forgets the view flags of the entries cut: an entry that later takes the id
// of one of them starts as a new entry does, not as the cut one was left. The flags of the prefix
// kept stay.
class CutWatch {
  private seen: readonly ConversationEntry[] = [];
  // Ids cut from the list, with how many times. A cut and the entry that takes the id again can
  // come in one update, where the cut entry's view would be handed on to the new one: the views
  // are keyed with this count, so the new entry's view mounts afresh.
  private renewed = new Map<string, number>();

  constructor(private readonly flags: ViewFlags) {}

  update(entries: readonly ConversationEntry[]): void {
    if (entries === this.seen) return;
    const cut = firstCut(this.seen, entries);
    if (cut < this.seen.length) {
      const ids = this.seen.slice(cut).map((e) => e.id);
      this.flags.forget(ids);
      for (const id of ids) this.renewed.set(id, (this.renewed.get(id) ?? 0) + 1);
    }
    this.seen = entries;
  }

  // The React key of a group's view.
  keyOf = (g: ConversationGroup): string => {
    const n = g.items.length > 0 ? this.renewed.get(g.items[0].id) : undefined;
    return n === undefined ? g.key : `${g.key}#${n}`;
  };
}

// `grouper`: the grouping that saw every list of the panel (its `ChatCore`'s); else the list
// groups what it is handed.
export function ConversationList({
  entries,
  plan,
  isLoadingPrompt,
  messageRefs,
  grouper: given,
}: {
  entries: readonly ConversationEntry[];
  plan: PlanData | null;
  isLoadingPrompt: boolean;
  messageRefs?: MessageRefs;
  grouper?: Grouper;
}) {
  // The grouping is kept between lists, so only what changed is grouped again.
  const [own] = useState(() => new Grouper());
  const grouper = given ?? own;
  const groups = useMemo(() => grouper.update(entries), [grouper, entries]);
  // The view flags of the list's entries live with it too: the panel drops the list when it is
  // emptied, and the flags with it.
  const [viewFlags] = useState(() => new ViewFlags());
  // Looked at while the list renders: the flags of entries cut must be gone before the views of the
  // entries that take their ids mount and read them.
  const [cuts] = useState(() => new CutWatch(viewFlags));
  cuts.update(entries);
  const rounds = useMemo(() => toRounds(groups.filter((g) => g.type !== 'plan_group')), [groups]);
  const stepsLoading = useGlobalStore((s) => s.toolCallStepsLoading);
  const scroller = useRef<HTMLDivElement>(null);
  const box = useBox(scroller);
  const spring = useSpringToBottom(scroller);
  const [showJump, setShowJump] = useState(false);
  const [overflows, setOverflows] = useState(false);
  const awaiting = isLoadingPrompt && waitsForUser(rounds[rounds.length - 1]);
  useAwaitingUser(awaiting);
  const [mounted, mountMore] = useMountedRounds(rounds.length, spring.atBottom);
  const firstMounted = rounds.length - mounted;

  // Older rounds that went in above keep what the user reads in place (the page does not anchor
  // the scroll position by itself); at the bottom the list stays there. This reads the layout, so
  // it runs once at mount and then only when the column or the scroller changed size (a
  // ResizeObserver answers after the page's own layout), never per update: a streamed chunk would
  // otherwise force a layout of the whole list of its own.
  const column = useRef<HTMLDivElement>(null);
  const firstRound = useRef<{ node: HTMLElement | null; top: number }>({ node: null, top: 0 });
  const latest = useRef({ glide: false, firstMounted, mountMore, spring });
  latest.current = { glide: isLoadingPrompt && !awaiting, firstMounted, mountMore, spring };
  useLayoutEffect(() => {
    const el = scroller.current;
    const content = column.current;
    if (!el || !content) return;
    const settle = () => {
      const { glide, firstMounted: older, mountMore: more, spring: s } = latest.current;
      const prior = firstRound.current;
      if (prior.node?.isConnected && prior.node.offsetTop !== prior.top && !s.atBottom.current) el.scrollTop += prior.node.offsetTop - prior.top;
      const node = (content.firstElementChild as HTMLElement | null) ?? null;
      firstRound.current = { node, top: node?.offsetTop ?? 0 };
      setOverflows(el.scrollHeight > el.clientHeight + 1);
      s.follow(glide);
      // Older rounds until the mounted ones fill the view.
      if (older > 0 && el.scrollHeight <= el.clientHeight + NEAR_TOP) more();
    };
    settle();
    const observer = new ResizeObserver(settle);
    observer.observe(content);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  // When the agent starts waiting for the user (or the turn ends), a glide under way stops at once:
  // nothing may move under a pointer that is about to answer. Only on that change, not per update.
  const glide = isLoadingPrompt && !awaiting;
  useLayoutEffect(() => {
    if (!glide) spring.follow(false);
  }, [glide]);

  // The end of the newest content: below it the last round may hold only the room it keeps free.
  const contentEnd = useRef<HTMLDivElement>(null);
  const onScroll = () => {
    const el = scroller.current;
    if (el && firstMounted > 0 && el.scrollTop < NEAR_TOP) {
      // The rounds that go in above move the first mounted round down, and the list keeps it in
      // place (settle). The round recorded at the last resize may have been let go since (a round
      // let go and a round come as tall leave the column's size as it was): the record is made anew.
      const node = (column.current?.firstElementChild as HTMLElement | null) ?? null;
      if (node && firstRound.current.node !== node) firstRound.current = { node, top: node.offsetTop };
      mountMore();
    }
    if (!el || spring.moving(el)) return;
    const end = contentEnd.current;
    // At the bottom: at the end of the scroll, or with the end of the newest content in view.
    const bottom =
      el.scrollHeight - el.scrollTop - el.clientHeight < AT_BOTTOM ||
      (!!end && end.getBoundingClientRect().top <= el.getBoundingClientRect().bottom + AT_BOTTOM);
    // A scroll up by the user leaves the bottom; the spring's own steps only come closer to it.
    if (!bottom) spring.stop();
    spring.atBottom.current = bottom;
    setShowJump(!bottom);
  };

  const register = useMemo(() => (messageRefs ? (id: string, el: HTMLElement | null) => messageRefs.register(id, el) : undefined), [messageRefs]);
  const minHeight = box.height > LAST_ROUND_GAP ? box.height - LAST_ROUND_GAP : undefined;

  return (
    <div
      className="conversation-list"
      ref={scroller}
      onScroll={onScroll}
      data-testid="conversation-list"
      data-entry-count={entries.length}
      data-rounds-above={firstMounted}
      data-compact={box.width > 0 && box.width < 600 ? 'true' : undefined}
    >
      <div className="conversation-column" ref={column} style={{ maxWidth: columnWidthFor(box.width) }}>
        <ViewFlagsContext.Provider value={viewFlags}>
          {rounds.slice(firstMounted).map((round, i) => {
            const last = firstMounted + i === rounds.length - 1;
            return (
              <RoundView
                key={round[0].key}
                round={round}
                plan={plan}
                last={last}
                live={last && isLoadingPrompt}
                minHeight={last ? minHeight : undefined}
                working={last && isLoadingPrompt && !unfinished(round) && !stepsLoading}
                register={register}
                contentEnd={last ? contentEnd : undefined}
                keyOf={cuts.keyOf}
              />
            );
          })}
        </ViewFlagsContext.Provider>
      </div>
      {showJump && overflows && <div className="conversation-fade" aria-hidden="true" data-testid="conversation-fade" />}
      {showJump && (
        <button
          className="scroll-bottom"
          aria-label="Scroll to bottom"
          data-testid="scroll-to-bottom"
          onClick={() => {
            spring.atBottom.current = true;
            setShowJump(false);
            spring.follow(true);
          }}
        >
          <ArrowDown size={14} />
        </button>
      )}
    </div>
  );
}
