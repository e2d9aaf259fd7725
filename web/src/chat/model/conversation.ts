// ConversationModel: one session's conversation as an ordered list of entries that session updates
// mutate. The list is immutable from the outside: every change makes a new array in which only the
// touched entries are new objects, so that views of untouched entries can skip their render.
//
// The model holds no timers and does no I/O; the chat panel feeds it the session's updates and its
// own actions (send, stop, end of turn) and renders `entries`.
import {
  FINISHED_TOOL_STATUSES,
  OPEN_TOOL_STATUSES,
  takesPosition,
  type AssistantMessageEntry,
  type AttachmentItem,
  type AvailableCommand,
  type ConversationEntry,
  type PermissionOption,
  type PlanData,
  type PlanEntry,
  type SessionUpdate,
  type SessionUpdatePayload,
  type ToolCallContentItem,
  type ToolCallData,
  type ToolCallEntry,
  type UserMessageEntry,
} from './types';
import { extractFileAttachmentsFromMarkdown, isAgentContextMessage, isInterruptedMarkerMessage, stripFileAttachmentLinks } from './text';

// The keys of updates already handled, shared by every panel of the page. Repeated plan and
// command updates are recognised by them.
export class ProcessedKeys {
  private keys = new Set<string>();
  constructor(
    private readonly limit = 1000,
    private readonly keep = 500,
  ) {}
  has(key: string): boolean {
    return this.keys.has(key);
  }
  add(key: string): void {
    this.keys.add(key);
    if (this.keys.size > this.limit) this.keys = new Set([...this.keys].slice(-this.keep));
  }
  clear(): void {
    this.keys.clear();
  }
  get size(): number {
    return this.keys.size;
  }
}

export const globalProcessedUpdates = new ProcessedKeys();

// What an update asks of the panel beyond the list itself.
export interface IntakeResult {
  changed: boolean;
  modeId?: string;
  modeReported?: boolean;
  claudeSessionId?: string;
  commands?: AvailableCommand[];
  historyEnded?: boolean;
  planShown?: boolean;
}

export interface ModelOptions {
  processed?: ProcessedKeys;
  now?: () => number;
  uuid?: () => string;
  // Whether the conversation store holds the session as cancelled (its tool calls then end
  // cancelled whatever the agent reports).
  isSessionCancelled?: (sessionId: string) => boolean;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const nonEmptyObject = (v: unknown): v is Record<string, unknown> => isObject(v) && Object.keys(v).length > 0;
const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

function contentList(raw: unknown): ToolCallContentItem[] | undefined {
  if (Array.isArray(raw)) return raw.length > 0 ? (raw as ToolCallContentItem[]) : undefined;
  if (isObject(raw)) return [raw as ToolCallContentItem];
  return undefined;
}

function mapOptions(raw: unknown): PermissionOption[] | undefined {
  if (!Array.isArray(raw)) return undefined;
  return raw.filter(isObject).map((o) => ({
    id: text(o.id) ?? '',
    optionId: text(o.optionId) ?? '',
    name: text(o.name) ?? '',
    kind: text(o.kind) ?? '',
  }));
}

// The text of the update's "content" items, joined by line breaks.
function textOf(items: ToolCallContentItem[] | undefined): string {
  return (items ?? [])
    .filter((i) => (i.type ?? 'content') === 'content' && typeof i.content?.text === 'string')
    .map((i) => i.content!.text as string)
    .join('\n');
}

export function planFromUpdate(update: SessionUpdate, sessionId: string): PlanData {
  const raw = Array.isArray(update.entries) ? update.entries : [];
  return {
    id: `plan-${sessionId}`,
    title: text(update.title) ?? 'Plan',
    entries: raw.filter(isObject).map((e) => ({
      content: text(e.content) ?? '',
      priority: text(e.priority) ?? 'medium',
      status: text(e.status) ?? 'pending',
    })),
    status: text(update.status) ?? 'active',
  };
}

export class ConversationModel {
  entries: readonly ConversationEntry[] = [];
  // The latest plan of the session, shown above the composer while a turn runs.
  currentInputPlan: PlanData | null = null;
  // Set while a stored session is replayed, until its "available_commands_update".
  historyMode = false;
  // The agent whose stored session is replayed (`startReplay`): its own context is not shown.
  private replayAgentId: string | undefined;
  // Set by Stop: later updates of the turn (other than tool-call updates) are not shown.
  cancelled = false;
  currentModeId: string | undefined;
  availableCommands: AvailableCommand[] = [];
  // Files that edit tool calls completed in this round: path to tool call ids.
  readonly completedEditFiles = new Map<string, Set<string>>();
  private readonly toolCache = new Map<string, ToolCallData>();
  private readonly processed: ProcessedKeys;
  private readonly now: () => number;
  private readonly uuid: () => string;
  private readonly storeCancelled: (sessionId: string) => boolean;

  constructor(
    public sessionId: string,
    options: ModelOptions = {},
  ) {
    this.processed = options.processed ?? globalProcessedUpdates;
    this.now = options.now ?? Date.now;
    this.uuid = options.uuid ?? (() => crypto.randomUUID());
    this.storeCancelled = options.isSessionCancelled ?? (() => false);
  }

  // Starts afresh for another (or a replaced) session.
  reset(sessionId: string): void {
    this.sessionId = sessionId;
    this.entries = [];
    this.currentInputPlan = null;
    this.historyMode = false;
    this.replayAgentId = undefined;
    this.cancelled = false;
    this.currentModeId = undefined;
    this.availableCommands = [];
    this.completedEditFiles.clear();
    this.toolCache.clear();
  }

  // A stored session of the agent is about to be replayed: history mode until its command list.
  startReplay(agentId: string): void {
    this.historyMode = true;
    this.replayAgentId = agentId;
  }

  // Forgets the page-wide processed-update keys (before a prompt, a rerun, an edit, a restore and
  // a stored session's load): a replay repeats plans and command lists the page already took in.
  clearProcessed(): void {
    this.processed.clear();
  }

  setEntries(entries: readonly ConversationEntry[]): void {
    this.entries = entries;
  }

  // One "agent-session-update" event.
  intake(payload: SessionUpdatePayload | null | undefined): IntakeResult {
    const update = payload?.response?.update;
    if (!update || payload?.response?.sessionId !== this.sessionId) return { changed: false };
    return this.apply(update);
  }

  apply(update: SessionUpdate): IntakeResult {
    const kind = update.sessionUpdate;
    if (this.cancelled && kind !== 'tool_call_update') return { changed: false };
    if (!this.admit(update)) return { changed: false };
    switch (kind) {
      case 'current_mode_update': {
        const modeId = text(update.currentModeId) ?? text(update.modeId);
        if (modeId) this.currentModeId = modeId;
        return { changed: false, modeReported: true, modeId };
      }
      case 'system_init': {
        const claudeSessionId = text(update.claudeSessionId);
        return { changed: false, claudeSessionId };
      }
      case 'user_message_chunk':
        return { changed: this.historyMode && this.userChunk(update) };
      case 'agent_message_chunk':
        return { changed: this.agentChunk(update, 'text') };
      case 'agent_thought_chunk':
        return { changed: this.agentChunk(update, 'thought') };
      case 'tool_call':
      case 'tool_call_update':
        this.mergeToolCall(update);
        return { changed: true };
      case 'plan': {
        const plan = planFromUpdate(update, this.sessionId);
        this.push({ type: 'plan', id: plan.id, data: plan, timestamp: this.now() } satisfies PlanEntry);
        if (JSON.stringify(plan) !== JSON.stringify(this.currentInputPlan)) this.currentInputPlan = plan;
        return { changed: true, planShown: plan.entries.length > 0 };
      }
      case 'available_commands_update': {
        const raw = update.availableCommands;
        this.availableCommands = Array.isArray(raw) ? raw.filter(isObject).map((c) => c as unknown as AvailableCommand) : [];
        if (!this.historyMode) return { changed: false, commands: this.availableCommands };
        this.historyMode = false;
        const changed = this.closeReplay();
        return { changed, commands: this.availableCommands, historyEnded: true };
      }
      default:
        return { changed: false };
    }
  }

  // The processed-key rule: repeated plans and command lists are dropped; message chunks, tool
  // calls and mode reports always pass (a mode may go A, B and back to A).
  private admit(update: SessionUpdate): boolean {
    const kind = update.sessionUpdate;
    const always = ['tool_call', 'tool_call_update', 'user_message_chunk', 'agent_message_chunk', 'agent_thought_chunk', 'current_mode_update'];
    if (always.includes(kind)) return true;
    const key =
      kind === 'plan'
        ? `${this.sessionId}-${kind}-${JSON.stringify(update)}`
        : `${this.sessionId}-${kind}-${JSON.stringify(update.content ?? update.availableCommands ?? {})}`;
    if (this.processed.has(key)) return false;
    this.processed.add(key);
    return true;
  }

  // The message counts of the list, counted on from where the last count of the same list ended
  // (a batch adds to one list in place; every other change makes a new list, counted afresh). The
  // page's notes are not counted: the agent's transcript has no such message.
  private counted: { list: readonly ConversationEntry[] | null; length: number; messages: number; users: number } = {
    list: null,
    length: 0,
    messages: 0,
    users: 0,
  };

  private counts(): { messages: number; users: number } {
    const c = this.counted;
    if (c.list !== this.entries || c.length > this.entries.length) this.counted = { list: this.entries, length: 0, messages: 0, users: 0 };
    const n = this.counted;
    for (let i = n.length; i < this.entries.length; i++) {
      const e = this.entries[i];
      if (takesPosition(e)) n.messages++;
      if (e.type === 'user_message') n.users++;
    }
    n.length = this.entries.length;
    return { messages: n.messages, users: n.users };
  }

  // Inside `batch` the list is copied once, on its first change, and the batch's later changes go
  // into that copy: a stored session replayed in one batch of thousands of updates would otherwise
  // copy the growing list once per update. A list handed out before then is sealed first (`seal`).
  private batching = false;
  private owned: ConversationEntry[] | null = null;

  batch<T>(fn: () => T): T {
    const outer = this.batching;
    this.batching = true;
    try {
      return fn();
    } finally {
      this.batching = outer;
      if (!outer) this.owned = null;
    }
  }

  // The list as it is now is seen by others (published): later changes of the batch copy it.
  seal(): void {
    this.owned = null;
  }

  private writable(): ConversationEntry[] | null {
    return this.owned !== null && this.owned === this.entries ? this.owned : null;
  }

  private push(entry: ConversationEntry): void {
    const own = this.writable();
    if (own) {
      own.push(entry);
      return;
    }
    const next = [...this.entries, entry];
    this.entries = next;
    if (this.batching) this.owned = next;
  }

  // Replaces an entry by one of the same type (the message counts stay).
  private replaceAt(index: number, entry: ConversationEntry): void {
    const own = this.writable();
    if (own) {
      own[index] = entry;
      return;
    }
    const next = this.entries.slice();
    next[index] = entry;
    this.entries = next;
    if (this.batching) this.owned = next;
  }

  private userChunk(update: SessionUpdate): boolean {
    const content = update.content as Record<string, unknown> | undefined;
    if (!isObject(content)) return false;
    if (content.type === 'text' && typeof content.text === 'string') {
      if (isInterruptedMarkerMessage(content.text) || isAgentContextMessage(this.replayAgentId, content.text)) return false;
      const { messages, users } = this.counts();
      const entry: UserMessageEntry = {
        type: 'user_message',
        id: `user-${this.sessionId}-mp${messages}`,
        content: stripFileAttachmentLinks(content.text),
        attachments: extractFileAttachmentsFromMarkdown(content.text),
        timestamp: this.now(),
        messagePosition: messages,
        userRoundPosition: users,
      };
      this.push(entry);
      return true;
    }
    if (content.type === 'image' && typeof content.data === 'string') {
      const mimeType = text(content.mimeType) ?? 'image/png';
      for (let i = this.entries.length - 1; i >= 0; i--) {
        const e = this.entries[i];
        if (e.type !== 'user_message') continue;
        const ms = this.now();
        const attachment: AttachmentItem = {
          id: `img-${ms}-${Math.random().toString(36).slice(2, 11)}`,
          path: `data:${mimeType};base64,${content.data}`,
          name: `image-${ms}.${mimeType.split('/')[1] || 'png'}`,
          type: 'image',
        };
        this.replaceAt(i, { ...e, attachments: [...(e.attachments ?? []), attachment] });
        return true;
      }
    }
    return false;
  }

  private agentChunk(update: SessionUpdate, type: 'text' | 'thought'): boolean {
    const content = update.content as Record<string, unknown> | undefined;
    if (!isObject(content) || content.type !== 'text' || typeof content.text !== 'string') return false;
    const piece = content.text;
    const lastIndex = this.entries.length - 1;
    const last = this.entries[lastIndex];
    // The agent's text goes on its own answer, never into a note of the page that stands last.
    if (last?.type === 'assistant_message' && takesPosition(last)) {
      const chunks = last.chunks.slice();
      const tail = chunks[chunks.length - 1];
      if (tail && tail.type === type) chunks[chunks.length - 1] = { type, content: tail.content + piece };
      else chunks.push({ type, content: piece });
      this.replaceAt(lastIndex, { ...last, chunks });
      return true;
    }
    const { messages } = this.counts();
    const entry: AssistantMessageEntry = {
      type: 'assistant_message',
      id: `assistant-${this.sessionId}-mp${messages}`,
      chunks: [{ type, content: piece }],
      timestamp: this.now(),
      messagePosition: messages,
    };
    this.push(entry);
    return true;
  }

  private findToolIndex(id: string): number {
    return this.entries.findIndex((e) => e.type === 'tool_call' && (e.id === id || e.data.toolCallId === id));
  }

  private mergeToolCall(update: SessionUpdate): void {
    const id = text(update.toolCallId) || `tool-${this.now()}`;
    const index = this.findToolIndex(id);
    const cached = this.toolCache.get(id);
    const isUpdate = update.sessionUpdate === 'tool_call_update' || index >= 0 || cached !== undefined;
    const sent = contentList(update.content);
    const options = mapOptions(update.options);
    const cancelled = this.cancelled || this.storeCancelled(this.sessionId);
    let data: ToolCallData;
    if (isUpdate) {
      const before = cached ?? (index >= 0 ? (this.entries[index] as ToolCallEntry).data : undefined);
      let status: string;
      if (cancelled) status = 'cancelled';
      else if (before && FINISHED_TOOL_STATUSES.includes(before.status)) status = before.status;
      else status = text(update.status) ?? before?.status ?? 'pending';
      // Content the agent sends later replaces what it sent before: a call often names its
      // command or diff only once it runs, and its output only once it is done.
      let content: ToolCallContentItem[] = sent ? sent.slice() : (before?.content ?? []).slice();
      const output = textOf(sent);
      if (output) {
        const terminals = content.filter((c) => c.type === 'terminal' && c.terminalId);
        if (terminals.length > 0)
          content = content.map((c) => (c.type === 'terminal' && c.terminalId ? { ...c, terminalOutput: output } : c));
        else content = [...content, { type: 'terminal', terminalId: id, terminalOutput: output }];
      }
      const locations = before?.locations?.length ? before.locations : (update.locations as ToolCallData['locations']);
      data = {
        ...(before ?? {}),
        id,
        toolCallId: id,
        kind: before?.kind || text(update.kind) || 'other',
        title: text(update.title) ?? before?.title ?? 'Tool Call',
        status,
        content,
        locations,
        rawInput: nonEmptyObject(update.rawInput) ? update.rawInput : before?.rawInput,
        rawOutput: update.rawOutput ?? before?.rawOutput,
        permissionOptions: options ?? before?.permissionOptions ?? [],
        isHistoryMode: this.historyMode,
      };
    } else {
      data = {
        id,
        toolCallId: id,
        kind: text(update.kind) || 'other',
        title: text(update.title) ?? 'Tool Call',
        status: cancelled ? 'cancelled' : (text(update.status) ?? 'pending'),
        content: sent ?? [],
        locations: update.locations as ToolCallData['locations'],
        rawInput: isObject(update.rawInput) ? update.rawInput : undefined,
        rawOutput: update.rawOutput,
        permissionOptions: options ?? [],
        isHistoryMode: this.historyMode,
      };
    }
    this.toolCache.set(id, data);

    if (index >= 0) {
      const old = (this.entries[index] as ToolCallEntry).data;
      const merged: ToolCallData = {
        ...old,
        ...data,
        status: FINISHED_TOOL_STATUSES.includes(old.status) ? old.status : data.status,
        content: data.content.length > 0 ? data.content : old.content,
        rawInput: nonEmptyObject(data.rawInput) ? data.rawInput : old.rawInput,
      };
      this.toolCache.set(id, merged);
      this.replaceAt(index, { type: 'tool_call', id, data: merged, timestamp: this.now() });
      data = merged;
    } else {
      this.push({ type: 'tool_call', id, data, timestamp: this.now() });
    }

    if (isUpdate && data.status === 'completed' && data.kind === 'edit') {
      for (const loc of data.locations ?? []) {
        if (!loc?.path) continue;
        let ids = this.completedEditFiles.get(loc.path);
        if (!ids) this.completedEditFiles.set(loc.path, (ids = new Set()));
        ids.add(id);
      }
    }
  }

  // The permission request of a tool call: it waits for an answer with these options.
  markWaiting(toolCallId: string, options: PermissionOption[]): boolean {
    const index = this.findToolIndex(toolCallId);
    if (index < 0) return false;
    const entry = this.entries[index] as ToolCallEntry;
    const data = { ...entry.data, status: 'waiting_for_confirmation', permissionOptions: options };
    this.toolCache.set(toolCallId, data);
    this.replaceAt(index, { ...entry, data });
    return true;
  }

  // Appends the user's message of a new round.
  addUserMessage(content: string, attachments?: AttachmentItem[]): UserMessageEntry {
    const { messages, users } = this.counts();
    const entry: UserMessageEntry = {
      type: 'user_message',
      id: `user-${this.sessionId}-${this.now()}`,
      content,
      ...(attachments && attachments.length > 0 ? { attachments } : {}),
      timestamp: this.now(),
      messagePosition: messages,
      userRoundPosition: users,
    };
    this.push(entry);
    return entry;
  }

  // A failed prompt shows its failure as the agent's answer, and the page's notes stand in the
  // chat the same way; neither takes a position (the agent's transcript holds no such message).
  addAssistantError(textContent: string): void {
    this.push({
      type: 'assistant_message',
      id: `assistant-${this.uuid()}`,
      chunks: [{ type: 'text', content: textContent }],
      timestamp: this.now(),
    });
  }

  // Before a new round: the session takes updates again and the round's records start empty.
  beginRound(): void {
    this.cancelled = false;
    this.currentInputPlan = null;
    this.completedEditFiles.clear();
  }

  // Stop: open tool calls and plan entries are cancelled, and a stopped marker ends a running turn.
  stop(wasStreaming: boolean): void {
    this.cancelled = true;
    this.updateStatus({ toolStatus: 'cancelled', planStatus: 'cancelled', planScope: 'all', addStopped: wasStreaming });
  }

  // The end of a prompt turn: what is still open cannot finish any more.
  endTurn(): { cancelledToolCallCount: number; updatedPlanCount: number } {
    return this.updateStatus({ toolStatus: 'cancelled', planStatus: 'completed', planScope: 'last', addStopped: false });
  }

  private updateStatus(opts: {
    toolStatus: string;
    planStatus: string;
    planScope: 'last' | 'all';
    addStopped: boolean;
  }): { cancelledToolCallCount: number; updatedPlanCount: number } {
    let cancelledToolCallCount = 0;
    let updatedPlanCount = 0;
    let lastPlan = -1;
    for (let i = this.entries.length - 1; i >= 0; i--)
      if (this.entries[i].type === 'plan') {
        lastPlan = i;
        break;
      }
    // Stop cancels both open plan states; the end of a turn completes only the running step.
    const planFrom = opts.planStatus === 'cancelled' ? ['pending', 'in_progress'] : ['in_progress'];
    const changedPlanItems = new Map<string, string>();
    const next = this.entries.map((e, i) => {
      if (e.type === 'tool_call' && OPEN_TOOL_STATUSES.includes(e.data.status)) {
        cancelledToolCallCount++;
        const data = { ...e.data, status: opts.toolStatus };
        this.toolCache.set(e.id, data);
        return { ...e, data };
      }
      if (e.type === 'plan' && (opts.planScope === 'all' || i === lastPlan)) {
        let touched = false;
        const entries = e.data.entries.map((p) => {
          if (!planFrom.includes(p.status)) return p;
          touched = true;
          changedPlanItems.set(p.content, opts.planStatus);
          return { ...p, status: opts.planStatus };
        });
        if (!touched) return e;
        updatedPlanCount++;
        return { ...e, data: { ...e.data, entries } };
      }
      return e;
    });
    if (opts.addStopped) next.push({ type: 'conversation_stopped', id: `stopped-${this.now()}`, timestamp: this.now() });
    if (cancelledToolCallCount > 0 || updatedPlanCount > 0 || opts.addStopped) this.entries = next;
    if (this.currentInputPlan) {
      const plan = this.currentInputPlan;
      const entries = plan.entries.map((p) =>
        OPEN_TOOL_STATUSES.includes(p.status) && changedPlanItems.has(p.content)
          ? { ...p, status: changedPlanItems.get(p.content)! }
          : p,
      );
      if (entries.some((p, i) => p !== plan.entries[i])) this.currentInputPlan = { ...plan, entries };
    }
    return { cancelledToolCallCount, updatedPlanCount };
  }

  // The end of a replayed session: nothing of it is still running.
  private closeReplay(): boolean {
    let changed = false;
    let lastPlan = -1;
    for (let i = this.entries.length - 1; i >= 0; i--)
      if (this.entries[i].type === 'plan') {
        lastPlan = i;
        break;
      }
    const cancelledItems = new Set<string>();
    const next = this.entries.map((e, i) => {
      if (e.type === 'tool_call' && ['pending', 'in_progress', 'running'].includes(e.data.status)) {
        changed = true;
        const data = { ...e.data, status: 'cancelled' };
        this.toolCache.set(e.id, data);
        return { ...e, data };
      }
      if (e.type === 'plan' && i === lastPlan) {
        let touched = false;
        const entries = e.data.entries.map((p) => {
          if (p.status !== 'pending' && p.status !== 'in_progress') return p;
          touched = true;
          cancelledItems.add(p.content);
          return { ...p, status: 'cancelled' };
        });
        if (touched) {
          changed = true;
          return { ...e, data: { ...e.data, entries } };
        }
      }
      return e;
    });
    if (changed && !next.some((e) => e.type === 'conversation_stopped'))
      next.push({ type: 'conversation_stopped', id: `stopped-${this.now()}`, timestamp: this.now() });
    if (changed) this.entries = next;
    if (this.currentInputPlan && cancelledItems.size > 0) {
      const plan = this.currentInputPlan;
      this.currentInputPlan = {
        ...plan,
        entries: plan.entries.map((p) =>
          (p.status === 'pending' || p.status === 'in_progress') && cancelledItems.has(p.content) ? { ...p, status: 'cancelled' } : p,
        ),
      };
    }
    return changed;
  }

  // Rerun: the round that was stopped is taken back and its user message answered again.
  takeBackStoppedRound(): UserMessageEntry | null {
    const stoppedAt = this.entries.findIndex((e) => e.type === 'conversation_stopped');
    if (stoppedAt < 0) return null;
    for (let i = stoppedAt - 1; i >= 0; i--) {
      const e = this.entries[i];
      if (e.type === 'user_message') {
        this.entries = this.entries.slice(0, i);
        this.cancelled = false;
        return e;
      }
    }
    return null;
  }
}
