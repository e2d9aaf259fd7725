// Tool-call group cards, the tool calls inside them, their permission block, the mode-switch card
// and the working indicator.
import { memo, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import {
  ArrowRight,
  Check,
  CheckCheck,
  ChevronDown,
  ChevronRight,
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
import { showTab, usePanelTabs } from '../../panel/tabs/tab-store';
import type { TabToolCall } from '../../panel/tabs/tab-model';
import { stepStatus } from '../model/grouping';
import type { AssistantMessageEntry, PermissionOption, PlanData, ToolCallData, ToolCallEntry } from '../model/types';
import { usePermissionStore } from '../permissions/permission-store';
import { useChatController } from './chat-context';
import { Markdown } from './Markdown';
import {
  bodyText,
  commandChip,
  diffCounts,
  firstDiff,
  stepTitle,
  stripFences,
  targetChip,
  terminalOf,
  textContent,
} from './tool-call-text';

type StepStatus = ReturnType<typeof stepStatus>;
const FINISHED: StepStatus[] = ['completed', 'cancelled', 'failed'];

const onKeyToggle = (toggle: () => void) => (e: KeyboardEvent) => {
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    toggle();
  }
};

// A flag whose changes apply at most once per `gap` ms; a newer change replaces a delayed one.
export function usePacedFlag(initial: boolean, gap = 800): [boolean, (v: boolean | ((o: boolean) => boolean)) => void] {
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
      setValue(target.current);
    };
    if (wait <= 0) apply();
    else timer.current = setTimeout(apply, wait);
  };
  return [value, set];
}

function Dots() {
  const frames = ['···', ' ··', '· ·', '·· '];
  const [i, setI] = useState(0);
  useEffect(() => {
    const t = setInterval(() => setI((n) => (n + 1) % frames.length), 150);
    return () => clearInterval(t);
  }, [frames.length]);
  return <span className="dots">{frames[i]}</span>;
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
    </div>
  );
}

const FILE_KINDS = ['read', 'edit', 'write', 'multiedit'];

function expandable(step: ToolCallData, terminal: { terminalId: string } | undefined): boolean {
  return FILE_KINDS.includes(step.kind) || (step.kind === 'execute' && !!terminal);
}

// Opens the step in the preview panel: a file tab for reads and edits, the agent terminal's
// output for a command.
function expandToSidebar(step: ToolCallData, terminalId: string | undefined): void {
  if (step.kind === 'execute' && terminalId) {
    usePanelTabs.getState().addTerminalOutputTab(terminalId, step.command ?? commandChip(step));
    return;
  }
  const path = step.filePath ?? step.locations?.[0]?.path;
  const toolCall = { ...step, filePath: path, rawInput: step.rawInput ?? {} } as unknown as TabToolCall;
  showTab({ id: path || 'default', title: step.title, toolCall, type: 'file' }, true);
}

function TerminalView({ command, output, history }: { command?: string; output: string; history: boolean }) {
  const ref = useRef<HTMLPreElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [output]);
  return (
    <pre className="terminal-view" ref={ref}>
      {command ? `> ${command}\n` : ''}
      {output || (history ? 'No output' : 'No output')}
    </pre>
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
  const diff = firstDiff(step);
  const counts = diff && (step.kind === 'edit' || step.kind === 'write') ? diffCounts(diff.oldText, diff.newText) : undefined;
  const hasDetail =
    (['execute', 'search', 'fetch', 'read', 'edit'].includes(step.kind) ? body.trim() !== '' || !!terminal : text.trim() !== '') ||
    status === 'waiting_for_confirmation';
  const [open, setOpen] = usePacedFlag(hasDetail && !FINISHED.includes(status));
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
        <span className={busy ? 'tool-call-title pulse' : 'tool-call-title'}>{stepTitle(step)}</span>
        {chip && <code className="tool-chip">{chip}</code>}
        {target && (
          <span className="tool-target" title={target}>
            {target}
          </span>
        )}
        {counts && (counts.added > 0 || counts.removed > 0) && (
          <span className="diff-counts">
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
              expandToSidebar(step, terminal?.terminalId);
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
            <TerminalView command={terminal ? commandChip(step) : undefined} output={terminal.output} history={!!step.isHistoryMode} />
          ) : failed ? (
            <pre className="failure-text">{text || 'Failed'}</pre>
          ) : step.kind === 'edit' && diff ? (
            <pre className="diff-view">
              {diff.oldText
                .split('\n')
                .filter(Boolean)
                .map((l) => `- ${l}`)
                .concat(diff.newText.split('\n').filter(Boolean).map((l) => `+ ${l}`))
                .join('\n')}
            </pre>
          ) : ['execute', 'search', 'fetch', 'read', 'edit'].includes(step.kind) ? (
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

export function cardStatus(steps: StepStatus[], plan: PlanData | null, title?: string): CardStatus {
  const fromSteps: CardStatus =
    steps.length === 0 ? 'completed' : FINISHED.includes(steps[steps.length - 1]) ? 'completed' : 'in_progress';
  let linked: CardStatus | undefined;
  if (title && plan) {
    const entry = plan.entries.find((e) => e.content === title);
    if (entry) linked = entry.status === 'in_progress' || entry.status === 'pending' ? 'in_progress' : 'completed';
  }
  if (!linked) return fromSteps;
  if (steps.length === 0 || linked === fromSteps) return linked;
  return 'in_progress';
}

export const ToolCallGroupCard = memo(function ToolCallGroupCard({
  steps,
  messages,
  plan,
  customTitle,
  shouldCollapse,
}: {
  steps: ToolCallEntry[];
  messages: AssistantMessageEntry[];
  plan: PlanData | null;
  customTitle?: string;
  shouldCollapse: boolean;
}) {
  // Which of the steps wait for an answer, as one text so that the card re-renders only when that
  // changes (a permission opened or answered), never for other cards' records.
  const asking = usePermissionStore((st) => steps.map((s) => (st.permissions[s.data.toolCallId]?.isOpen ? '1' : '0')).join(''));
  const statuses = steps.map((s, i) => (asking[i] === '1' ? 'waiting_for_confirmation' : stepStatus(s.data.status)));
  const status = cardStatus(statuses, plan, customTitle);
  const itemCount = steps.length + messages.length;
  const [open, setOpen] = useState(steps.length > 0 && status === 'in_progress');
  const prev = useRef({ status, itemCount, shouldCollapse });
  useEffect(() => {
    useGlobalStore.getState().setToolCallStepsLoading(status === 'in_progress');
  }, [status]);
  useEffect(() => {
    const p = prev.current;
    prev.current = { status, itemCount, shouldCollapse };
    if (status === 'in_progress' && itemCount > 0 && itemCount !== p.itemCount) setOpen(true);
    if (customTitle && status === 'completed' && p.status !== 'completed') setOpen(false);
    if (!customTitle && shouldCollapse && !p.shouldCollapse) setOpen(false);
  }, [status, itemCount, shouldCollapse, customTitle]);
  const timeline = [
    ...steps.map((s) => ({ kind: 'toolcall' as const, id: s.id, at: s.timestamp, step: s.data })),
    ...messages.map((m) => ({ kind: 'message' as const, id: m.id, at: m.timestamp, message: m })),
  ].sort((a, b) => a.at - b.at);
  let shown = timeline;
  if (customTitle && status === 'completed') {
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
          {shown.map((item) =>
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

const PRINTABLE = Array.from({ length: 94 }, (_, i) => String.fromCharCode(33 + i));

export function WorkingIndicator() {
  const [line, setLine] = useState('');
  const [progress, setProgress] = useState(0);
  useEffect(() => {
    const draw = setInterval(
      () => setLine(Array.from({ length: 32 }, () => PRINTABLE[Math.floor(Math.random() * PRINTABLE.length)]).join('')),
      100,
    );
    const grow = setInterval(() => setProgress((p) => Math.min(100, p + 1)), 50);
    return () => {
      clearInterval(draw);
      clearInterval(grow);
    };
  }, []);
  const shown = Math.ceil((progress * 32) / 100);
  return (
    <div className="working-indicator" data-testid="working-indicator">
      <Loader2 size={12} className="spin" />
      <code>{line.slice(0, shown) + '.'.repeat(32 - shown)}</code>
    </div>
  );
}
