// Tool-call group cards, the tool calls inside them, their permission block, the mode-switch card
// and the working indicator.
import { memo, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import {
  ArrowRight,
  Check,
  CheckCheck,
  ChevronDown,
  ChevronRight,
  FileText,
  Globe,
  Lightbulb,
  Loader2,
  Maximize2,
  Pencil,
  Search,
  ShieldQuestion,
  SquareTerminal,
  Trash2,
  X,
} from 'lucide-react';
import { useGlobalStore } from '../../shell/stores/global-store';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { HostService } from '../../shell/native/host-service';
import { showTab, usePanelTabs } from '../../panel/tabs/tab-store';
import type { TabToolCall } from '../../panel/tabs/tab-model';
import { CodeView } from '../../panel/preview/CodeView';
import { getLanguageFromPath } from '../../panel/preview/languages';
import { useTerminalOutput } from '../../panel/terminal/terminal-output-store';
import { stepStatus } from '../model/grouping';
import type { AssistantMessageEntry, PermissionOption, PlanData, ToolCallData, ToolCallEntry } from '../model/types';
import { permissionRule, usePermissionStore } from '../permissions/permission-store';
import { useChatController } from './chat-context';
import { Markdown } from './Markdown';
import {
  bodyText,
  commandChip,
  diffCounts,
  fileBasedDiff,
  firstDiff,
  stepFilePath,
  stepTitle,
  targetPath,
  stripFences,
  targetChip,
  terminalOf,
  textContent,
} from './tool-call-text';
import { useViewFlag, useViewFlags } from './view-state';

type StepStatus = ReturnType<typeof stepStatus>;
const FINISHED: StepStatus[] = ['completed', 'cancelled', 'failed'];

const onKeyToggle = (toggle: () => void) => (e: KeyboardEvent) => {
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    toggle();
  }
};

// A flag whose changes apply at most once per `gap` ms; a newer change replaces a delayed one.
// `applied` learns each value as it applies.
export function usePacedFlag(
  initial: boolean,
  gap = 800,
  applied?: (v: boolean) => void,
): [boolean, (v: boolean | ((o: boolean) => boolean)) => void] {
  const [value, setValue] = useState(initial);
  const last = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const target = useRef(initial);
  useEffect(() => () => clearTimeout(timer.current), []);
  const set = (v: boolean | ((o: boolean) => boolean)) => {
    const next = typeof v === 'function' ? v(target.current) : v;
    target.current = next;
    clearTimeout(timer.current);
    const wait = last.current + gap - Date.now();
    const apply = () => {
      last.current = Date.now();
      applied?.(target.current);
      setValue(target.current);
    };
    if (wait <= 0) apply();
    else timer.current = setTimeout(apply, wait);
  };
  return [value, set];
}

// Three dots that blink in turn; the animation is the style sheet's, so nothing re-renders.
function Dots() {
  return (
    <span className="dots" aria-hidden="true">
      <i />
      <i />
      <i />
    </span>
  );
}

function KindIcon({ kind }: { kind: string }) {
  if (['read', 'search', 'web search'].includes(kind)) return <Search size={12} />;
  if (['edit', 'multiedit', 'write'].includes(kind)) return <Pencil size={12} />;
  if (kind === 'delete') return <Trash2 size={12} />;
  if (kind === 'move') return <ArrowRight size={12} />;
  if (kind === 'think' || kind === 'research') return <Lightbulb size={12} />;
  if (kind === 'fetch') return <Globe size={12} />;
  return <SquareTerminal size={12} />;
}

function OptionIcon({ kind }: { kind: string }) {
  if (kind === 'allow_always') return <CheckCheck size={12} />;
  if (kind === 'allow_once') return <Check size={12} />;
  return <X size={12} />;
}

// The answer buttons of an open permission request; they belong to one request (`seq`), so a
// request asked again offers them again.
// One answer button of a permission or switch-mode card.
function OptionButton({
  option,
  testId,
  disabled,
  onChoose,
}: {
  option: PermissionOption;
  testId: string | undefined;
  disabled: boolean;
  onChoose: (option: PermissionOption) => Promise<void>;
}) {
  return (
    <button
      className={option.kind === 'reject_once' ? 'button small destructive' : 'button small'}
      data-testid="permission-option"
      data-option-id={testId}
      data-kind={option.kind}
      disabled={disabled}
      onClick={() => void onChoose(option)}
    >
      <OptionIcon kind={option.kind} /> {option.name}
    </button>
  );
}

function PermissionBlock({ step, options, seq }: { step: ToolCallData; options: PermissionOption[]; seq: number }) {
  const controller = useChatController();
  const [sending, setSending] = useState(false);
  const [answeredSeq, setAnsweredSeq] = useState(-1);
  if (answeredSeq === seq || options.length === 0) return null;
  const choose = async (option: PermissionOption) => {
    if (sending || !controller) return;
    setSending(true);
    setAnsweredSeq(seq);
    try {
      const ok = await controller.answerPermission(step, option);
      if (!ok) setAnsweredSeq(-1);
    } finally {
      setSending(false);
    }
  };
  return (
    <div className="permission-card" data-testid="permission-card" data-tool-call-id={step.toolCallId}>
      <div className="permission-question">
        <ShieldQuestion size={14} /> Allow execution of "{step.kind}"?
      </div>
      <div className="permission-options">
        {options.map((o, i) => (
          <OptionButton
            key={o.optionId || o.id || i}
            option={o}
            testId={o.optionId || o.id}
            disabled={sending}
            onChoose={choose}
          />
        ))}
      </div>
      {options.some((o) => o.kind === 'allow_always') && (
        <div className="permission-rule muted" data-testid="permission-rule">
          {(() => {
            const rule = permissionRule(step.kind, step);
            return rule ? `"Always allow" saves the rule ${rule}` : '"Always allow" saves no rule for this step';
          })()}
        </div>
      )}
    </div>
  );
}

const FILE_KINDS = ['read', 'edit', 'write', 'multiedit'];

function expandable(step: ToolCallData, terminal: { terminalId: string } | undefined): boolean {
  return FILE_KINDS.includes(step.kind) || (step.kind === 'execute' && !!terminal);
}

// Opens the step in the preview panel: a file tab for reads (with the text the view read) and
// edits (with their diff), the agent terminal's output for a command.
function expandToSidebar(step: ToolCallData, terminalId: string | undefined, readText?: string): void {
  if (step.kind === 'execute' && terminalId) {
    usePanelTabs.getState().addTerminalOutputTab(terminalId, step.command ?? commandChip(step));
    return;
  }
  const path = (step.kind === 'move' ? moveTarget(step) : undefined) ?? targetPath(step) ?? step.filePath ?? step.locations?.[0]?.path;
  const content = step.kind === 'read' && readText !== undefined ? [{ type: 'content', content: { type: 'text', text: readText } }] : step.content;
  const kind = step.kind === 'move' ? 'read' : step.kind;
  const toolCall = { ...step, kind, content, filePath: path, rawInput: step.rawInput ?? {} } as unknown as TabToolCall;
  showTab({ id: path || 'default', title: step.title, toolCall, type: 'file' }, true);
}

function moveTarget(step: ToolCallData): string | undefined {
  const v = step.rawInput?.to_path ?? step.rawInput?.toPath;
  return typeof v === 'string' && v.trim() ? v : undefined;
}

// The text of the file a step reads or changes, read once per file and status (an edit's file
// is read again when the step moves on); undefined until read or when it cannot be read.
function useStepFile(path: string | undefined, status: string): string | undefined {
  const [read, setRead] = useState<{ key: string; text?: string }>({ key: '' });
  const key = path ? `${path}\n${status}` : '';
  useEffect(() => {
    if (!path) return;
    let live = true;
    HostService.readFileContent(path).then(
      (text) => live && setRead({ key, text }),
      (error) => {
        console.warn('[ToolCall] Failed to read the file of a step:', path, error);
        if (live) setRead({ key });
      },
    );
    return () => {
      live = false;
    };
  }, [path, key]);
  return read.key === key ? read.text : undefined;
}

// The output of the command a step runs: the stored output of a replayed session, else the live
// output of its terminal as the desktop relays it.
function TerminalView({
  terminalId,
  command,
  stored,
  history,
  finished,
}: {
  terminalId: string;
  command?: string;
  stored: string;
  history: boolean;
  finished: boolean;
}) {
  const live = useTerminalOutput(history ? undefined : terminalId);
  const ref = useRef<HTMLPreElement>(null);
  const output = history ? stored : live.output || stored;
  // A finished step's terminal runs no more, whatever the desktop did or did not report.
  const running = !history && !finished && live.isRunning;
  useEffect(() => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [output]);
  return (
    <pre className="terminal-view" ref={ref} data-testid="terminal-view" data-running={running ? 'true' : 'false'}>
      {command ? `> ${command}\n` : ''}
      {output || (running ? 'Waiting for output...' : 'No output')}
    </pre>
  );
}

// The file name of a target path, clickable: it opens the step's file tab.
function TargetChip({ target, onOpen }: { target: string; onOpen?: () => void }) {
  const cut = Math.max(target.lastIndexOf('/'), target.lastIndexOf('\\'));
  const dir = cut >= 0 ? target.slice(0, cut + 1) : '';
  const name = target.slice(cut + 1);
  return (
    <span className="tool-target" title={target}>
      {dir && <span className="tool-target-dir">{dir}</span>}
      {onOpen && name ? (
        <button
          type="button"
          className="link-button tool-target-name"
          data-testid="tool-call-file"
          onClick={(e) => {
            e.stopPropagation();
            onOpen();
          }}
        >
          <FileText size={11} /> {name}
        </button>
      ) : (
        name
      )}
    </span>
  );
}

export const ToolCallGeneric = memo(function ToolCallGeneric({ step }: { step: ToolCallData }) {
  const workspace = useWorkspaceStore((s) => s.currentWorkspace);
  const record = usePermissionStore((s) => s.permissions[step.toolCallId]);
  const waitingByStore = record?.isOpen === true;
  const status: StepStatus = waitingByStore ? 'waiting_for_confirmation' : stepStatus(step.status);
  const options = waitingByStore ? record.options : step.permissionOptions;
  const failed = status === 'failed';
  const text = stripFences(textContent(step.content));
  const body = bodyText(step, failed);
  const terminal = step.kind === 'execute' ? terminalOf(step) : undefined;
  const controller = useChatController();
  const hasSession = !!controller?.getSnapshot().session && !step.isHistoryMode;
  const filePath = stepFilePath(step, hasSession);
  const fileText = useStepFile(filePath, step.status);
  const readText = step.kind === 'read' ? fileText : undefined;
  const contentDiff = firstDiff(step);
  const diff =
    contentDiff && (step.kind === 'edit' || step.kind === 'write')
      ? (fileBasedDiff(fileText, contentDiff.oldText, contentDiff.newText) ?? contentDiff)
      : contentDiff;
  const counts = diff && (step.kind === 'edit' || step.kind === 'write') ? diffCounts(diff.oldText, diff.newText) : undefined;
  const language = step.kind === 'search' || step.kind === 'execute' ? 'bash' : getLanguageFromPath(targetPath(step));
  const hasDetail =
    (['execute', 'search', 'fetch', 'read', 'edit'].includes(step.kind)
      ? body.trim() !== '' || !!terminal || (readText ?? '').trim() !== ''
      : text.trim() !== '') ||
    status === 'waiting_for_confirmation';
  // Kept by the list, so that the step shows as the user left it when its round mounts again.
  const kept = useViewFlags();
  const keep = (v: boolean) => kept?.set(step.id, 'open', v);
  const [open, setOpen] = usePacedFlag(kept?.get(step.id, 'open') ?? (hasDetail && !FINISHED.includes(status)), 800, keep);
  const prevStatus = useRef(status);
  useEffect(() => {
    if (prevStatus.current === status) return;
    prevStatus.current = status;
    if (status === 'waiting_for_confirmation') setOpen(true);
    else if (FINISHED.includes(status)) setOpen(false);
  }, [status, setOpen]);
  const toggle = () => hasDetail && setOpen((o) => !o);
  const chip = failed ? undefined : commandChip(step);
  const target = targetChip(step, workspace);
  const busy = status === 'in_progress' || status === 'waiting_for_confirmation';
  return (
    <div
      className={`tool-call status-${status}`}
      data-testid="tool-call"
      data-tool-call-id={step.toolCallId}
      data-kind={step.kind}
      data-status={status}
    >
      <div className="tool-call-summary" role="button" tabIndex={0} onClick={toggle} onKeyDown={onKeyToggle(toggle)} aria-expanded={open}>
        <span className="tool-call-icon">{open ? <ChevronDown size={12} /> : busy ? <Dots /> : <KindIcon kind={step.kind} />}</span>
        <span className={busy ? 'tool-call-title pulse' : 'tool-call-title'} data-testid="tool-call-title">
          {stepTitle(step, readText)}
        </span>
        {chip && <code className="tool-chip">{chip}</code>}
        {target && (
          <TargetChip
            target={target}
            onOpen={['read', 'edit', 'write', 'move'].includes(step.kind) ? () => expandToSidebar(step, undefined, readText) : undefined}
          />
        )}
        {counts && (counts.added > 0 || counts.removed > 0) && (
          <span className="diff-counts" data-testid="diff-counts">
            <span className="added">+{counts.added}</span> <span className="removed">-{counts.removed}</span>
          </span>
        )}
        {expandable(step, terminal) && (
          <button
            className="link-button tool-expand"
            title="Expand to sidebar"
            aria-label="Expand to sidebar"
            data-testid="tool-call-expand"
            onClick={(e) => {
              e.stopPropagation();
              expandToSidebar(step, terminal?.terminalId, readText);
            }}
          >
            <Maximize2 size={12} />
          </button>
        )}
        {failed && !open && (
          <span className="failed-tag" title={text}>
            Failed
          </span>
        )}
      </div>
      {open && (
        <div className={failed ? 'tool-call-detail failed' : 'tool-call-detail'}>
          {terminal ? (
            <TerminalView
              terminalId={terminal.terminalId}
              command={commandChip(step)}
              stored={terminal.output}
              history={!!step.isHistoryMode}
              finished={FINISHED.includes(status)}
            />
          ) : failed ? (
            <pre className="failure-text">{text || 'Failed'}</pre>
          ) : step.kind === 'edit' && diff ? (
            <div className="tool-diff" data-testid="tool-call-diff">
              <CodeView mode="diff" oldCode={diff.oldText} newCode={diff.newText} contextLines={2} language={language} />
            </div>
          ) : step.kind === 'read' ? (
            <div className="tool-code">
              <CodeView code={readText ?? body} language={language} />
            </div>
          ) : step.kind === 'search' || step.kind === 'fetch' ? (
            <div className="tool-code">
              {step.kind === 'fetch' && <div className="muted">Web Search</div>}
              <CodeView code={body} language={step.kind === 'search' ? 'bash' : undefined} showLineNumbers={false} />
            </div>
          ) : ['execute', 'edit'].includes(step.kind) ? (
            <pre className="code-view">{body}</pre>
          ) : (
            text && <div className="tool-note">{text}</div>
          )}
        </div>
      )}
      {status === 'waiting_for_confirmation' && <PermissionBlock step={step} options={options} seq={record?.seq ?? 0} />}
    </div>
  );
});

export type CardStatus = 'in_progress' | 'completed';

// What a plan entry's status says of the step it names: open or done (none for a status the plan
// does not use).
function planEntryState(status: string): CardStatus | undefined {
  if (status === 'in_progress' || status === 'pending') return 'in_progress';
  if (status === 'completed' || status === 'failed' || status === 'cancelled') return 'completed';
  return undefined;
}

// A card's status, and its plan-linked status: that of the plan entry its title names. `live`: the
// card's round is the one a turn runs in. In a round that ended nothing works any more, so an entry
// the plan still has open (a step left pending, never started) gives the card no running state.
export function cardState(
  steps: StepStatus[],
  plan: PlanData | null,
  title?: string,
  live = true,
): { status: CardStatus; linked?: CardStatus } {
  const fromSteps: CardStatus =
    steps.length === 0 ? 'completed' : FINISHED.includes(steps[steps.length - 1]) ? 'completed' : 'in_progress';
  const entry = title && plan ? plan.entries.find((e) => e.content === title) : undefined;
  let linked = entry ? planEntryState(entry.status) : undefined;
  if (!live && linked === 'in_progress') linked = undefined;
  if (!linked) return { status: fromSteps };
  if (steps.length === 0 || linked === fromSteps) return { status: linked, linked };
  // The steps and the plan disagree: the card works on, and so does its step while the plan's last
  // entry is still open.
  const last = plan!.entries[plan!.entries.length - 1];
  if (live && planEntryState(last.status) === 'in_progress') linked = 'in_progress';
  return { status: 'in_progress', linked };
}

type TimelineItem =
  | { kind: 'toolcall'; id: string; at: number; step: ToolCallData }
  | { kind: 'message'; id: string; at: number; message: AssistantMessageEntry };

// A card of hundreds of steps (a long round of edits) re-renders on every update of any of them;
// its items go in runs of a fixed size, each re-rendered only when one of its own items changed,
// so that an update walks one run and not the whole card. A run's first item keys it: runs after
// a new item keep their keys while the card grows at its end.
export const RUN = 32;
export function runsOf<T>(items: readonly T[]): T[][] {
  const runs: T[][] = [];
  for (let i = 0; i < items.length; i += RUN) runs.push(items.slice(i, i + RUN));
  return runs;
}

const sameRun = (a: { items: TimelineItem[] }, b: { items: TimelineItem[] }) =>
  a.items.length === b.items.length &&
  a.items.every((x, i) => {
    const y = b.items[i];
    return x.id === y.id && (x.kind === 'toolcall' ? y.kind === 'toolcall' && x.step === y.step : y.kind === 'message' && x.message === y.message);
  });

const TimelineRun = memo(function TimelineRun({ items }: { items: TimelineItem[] }) {
  return (
    <>
      {items.map((item) =>
        item.kind === 'toolcall' ? (
          <ToolCallGeneric key={item.id} step={item.step} />
        ) : (
          <div key={item.id} className="interim-message">
            {item.message.chunks.map((c, i) => (
              <p key={i}>{c.content}</p>
            ))}
          </div>
        ),
      )}
    </>
  );
}, sameRun);

// `entryId`: the group's first entry, which keeps the card's open state in the list. `live`: the
// card's round is the one a turn runs in (a card on its own counts as live).
export const ToolCallGroupCard = memo(function ToolCallGroupCard({
  entryId,
  steps,
  messages,
  plan,
  customTitle,
  shouldCollapse,
  live = true,
}: {
  entryId?: string;
  steps: ToolCallEntry[];
  messages: AssistantMessageEntry[];
  plan: PlanData | null;
  customTitle?: string;
  shouldCollapse: boolean;
  live?: boolean;
}) {
  // Which of the steps wait for an answer, as one text so that the card re-renders only when that
  // changes (a permission opened or answered), never for other cards' records.
  const asking = usePermissionStore((st) => steps.map((s) => (st.permissions[s.data.toolCallId]?.isOpen ? '1' : '0')).join(''));
  const statuses = steps.map((s, i) => (asking[i] === '1' ? 'waiting_for_confirmation' : stepStatus(s.data.status)));
  const { status, linked } = cardState(statuses, plan, customTitle, live);
  const itemCount = steps.length + messages.length;
  const [open, setOpen] = useViewFlag(entryId, 'card', steps.length > 0 && status === 'in_progress');
  const prev = useRef({ status, itemCount, shouldCollapse });
  useEffect(() => {
    const working = status === 'in_progress';
    useGlobalStore.getState().setToolCallStepsLoading(working);
    // A card that goes while it works (its round let go, the list cut) leaves no flag behind,
    // which would keep the working indicator of the next turn away.
    return () => {
      if (working) useGlobalStore.getState().setToolCallStepsLoading(false);
    };
  }, [status]);
  useEffect(() => {
    const p = prev.current;
    prev.current = { status, itemCount, shouldCollapse };
    if (status === 'in_progress' && itemCount > 0 && itemCount !== p.itemCount) setOpen(true);
    if (customTitle && status === 'completed' && p.status !== 'completed') setOpen(false);
    if (!customTitle && shouldCollapse && !p.shouldCollapse) setOpen(false);
  }, [status, itemCount, shouldCollapse, customTitle, setOpen]);
  const timeline: TimelineItem[] = [
    ...steps.map((s) => ({ kind: 'toolcall' as const, id: s.id, at: s.timestamp, step: s.data })),
    ...messages.map((m) => ({ kind: 'message' as const, id: m.id, at: m.timestamp, message: m })),
  ].sort((a, b) => a.at - b.at);
  // A titled card whose step the plan completed keeps to its tool calls: messages alone are not
  // shown, nor the message that closed the step.
  let shown = timeline;
  if (customTitle && linked === 'completed') {
    if (steps.length === 0) shown = [];
    else if (shown[shown.length - 1]?.kind === 'message') shown = shown.slice(0, -1);
  }
  const title = customTitle ?? (status === 'completed' ? 'Finished working' : 'Working...');
  const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
  const summary = customTitle
    ? ''
    : plural(steps.length, 'tool call') + (messages.length > 0 ? `, ${plural(messages.length, 'message')}` : '');
  // A question of the agent is never hidden inside a closed card.
  const waiting = statuses.includes('waiting_for_confirmation');
  const expanded = open || waiting;
  const toggle = () => shown.length > 0 && setOpen((o) => !o);
  return (
    <div className={`tool-group status-${status}`} data-testid="tool-group" data-status={status}>
      <div className="tool-group-head" role="button" tabIndex={0} onClick={toggle} onKeyDown={onKeyToggle(toggle)} aria-expanded={expanded}>
        {status === 'in_progress' ? <Loader2 size={12} className="spin" /> : <Check size={12} />}
        <span className={status === 'in_progress' ? 'tool-group-title working' : 'tool-group-title'}>{title}</span>
        {summary && <span className="tool-group-summary">{summary}</span>}
        {shown.length > 0 && (expanded ? <ChevronDown size={12} /> : <ChevronRight size={12} />)}
      </div>
      {shown.length > 0 && (
        // A closed card keeps its items in the page, hidden, so that they keep their state.
        <div className="tool-group-body" hidden={!expanded}>
          {runsOf(shown).map((run) => (
            <TimelineRun key={run[0].id} items={run} />
          ))}
        </div>
      )}
    </div>
  );
});

// The card of a "switch_mode" tool call: the agent asks to leave its current mode (for example
// a plan it wants to carry out).
export const SwitchModeCard = memo(function SwitchModeCard({ step }: { step: ToolCallData }) {
  const controller = useChatController();
  const record = usePermissionStore((s) => s.permissions[step.toolCallId]);
  const [chosen, setChosen] = useState<{ option: PermissionOption; seq: number } | null>(null);
  const [sending, setSending] = useState(false);
  const firstTitle = useRef<string>('');
  const firstContent = useRef<ToolCallData['content']>([]);
  if (!firstTitle.current && step.title) firstTitle.current = step.title;
  if (firstContent.current.length === 0 && step.content.length > 0) firstContent.current = step.content;
  const waiting = record?.isOpen === true || step.status === 'waiting_for_confirmation';
  const options = record?.isOpen ? record.options : step.permissionOptions;
  const seq = record?.seq ?? 0;
  const answered = chosen !== null && chosen.seq === seq;
  const status = waiting && !answered ? 'waiting_for_confirmation' : stepStatus(step.status);
  const choose = async (option: PermissionOption) => {
    if (sending || !controller) return;
    setSending(true);
    const ok = await controller.answerPermission(step, option);
    setSending(false);
    if (ok) {
      setChosen({ option, seq });
      controller.focusInput?.();
    }
  };
  return (
    <div className="switch-mode-card" data-testid="switch-mode-card" data-tool-call-id={step.toolCallId} data-status={status}>
      <div className="switch-mode-title">{firstTitle.current || 'Switch Mode'}</div>
      <hr />
      <div className="switch-mode-content">
        {firstContent.current.map((c, i) =>
          c.type === 'content' && typeof c.content?.text === 'string' ? (
            <Markdown key={i} text={c.content.text} />
          ) : c.type === 'code' ? (
            <pre key={i}>{String(c.code ?? c.text ?? '')}</pre>
          ) : (
            <div key={i}>{`[Content type: ${c.type}, has text: ${typeof c.content?.text === 'string' || typeof c.text === 'string'}]`}</div>
          ),
        )}
      </div>
      {answered ? (
        <div className="switch-mode-chosen">
          <OptionIcon kind={chosen.option.kind} /> {chosen.option.name}
        </div>
      ) : status === 'cancelled' && options.length > 0 ? (
        <div className="switch-mode-cancelled">Cancelled</div>
      ) : status === 'waiting_for_confirmation' && options.length > 0 ? (
        <div className="permission-options">
          <span className="muted"> Waiting for confirmation...</span>
          {options.map((o, i) => (
            <OptionButton
              key={o.optionId || o.id || i}
              option={o}
              testId={o.optionId || o.id || o.kind || `option_${i}`}
              disabled={sending}
              onChoose={choose}
            />
          ))}
        </div>
      ) : null}
    </div>
  );
});

// The line of the working indicator: a scrambled run that fills from the left, drawn once; its motion
// (the fill and the shimmer) is the style sheet's.
const WORKING_LINE = 'q7#Lr%2Zx!m9@Kd&Vt4^pW0*fN8$hJ3?';

export function WorkingIndicator() {
  return (
    <div className="working-indicator" data-testid="working-indicator">
      <Loader2 size={12} className="spin" />
      <code className="working-line">
        <span className="working-text">{WORKING_LINE}</span>
        <span className="working-dots">{'.'.repeat(WORKING_LINE.length)}</span>
      </code>
    </div>
  );
}
