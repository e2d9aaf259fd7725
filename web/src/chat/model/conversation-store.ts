// The conversation store: every chat panel's list by session id, in memory, for the areas outside
// the panel that read or extend a conversation (the edit review). Each panel writes its list here
// whenever it changes; an entry another area adds to a session's list here (an edit summary) is
// taken into that panel's list.
//
// Reads (`getConversation`, `isSessionCancelled`) always see the latest state. Subscribers are
// told 16 ms after the last change of a burst (every change restarts the wait), so a streamed
// reply costs them one notification once it pauses; the state they then read is the latest one.
// A cancellation that changed something and a cleared session are told at once.
import { useSyncExternalStore } from 'react';
import { FINISHED_TOOL_STATUSES, OPEN_TOOL_STATUSES, type AssistantMessageEntry, type ConversationEntry, type SessionUpdate, type ToolCallData, type ToolCallEntry, type UserMessageEntry } from './types';
import { planFromUpdate } from './conversation';
import { extractFileAttachmentsFromMarkdown, isInterruptedMarkerMessage, stripFileAttachmentLinks } from './text';

export interface ConversationRecord {
  sessionId: string;
  entries: readonly ConversationEntry[];
  status: 'initializing';
}

export interface ConversationStoreState {
  conversations: Readonly<Record<string, ConversationRecord>>;
  cancelledSessions: ReadonlySet<string>;
}

export const PUBLISH_DELAY_MS = 16;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);

export interface ConversationStoreOptions {
  now?: () => number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export class ConversationStore {
  private state: ConversationStoreState = { conversations: {}, cancelledSessions: new Set() };
  private published: ConversationStoreState = this.state;
  private readonly listeners = new Set<() => void>();
  private timer: unknown;
  private readonly now: () => number;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(options: ConversationStoreOptions = {}) {
    this.now = options.now ?? Date.now;
    this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  // --- subscribers -------------------------------------------------------------------------------

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  // The state as last published (what subscribers were told about).
  getPublished = (): ConversationStoreState => this.published;

  // The latest state.
  getState(): ConversationStoreState {
    return this.state;
  }

  private schedule(): void {
    if (this.timer !== undefined) this.clearTimer(this.timer);
    this.timer = this.setTimer(() => this.publishNow(), PUBLISH_DELAY_MS);
  }

  private publishNow(): void {
    if (this.timer !== undefined) this.clearTimer(this.timer);
    this.timer = undefined;
    if (this.published === this.state) return;
    this.published = this.state;
    for (const fn of [...this.listeners]) fn();
  }

  private setEntries(sessionId: string, entries: readonly ConversationEntry[]): void {
    const record = this.getConversation(sessionId);
    this.state = { ...this.state, conversations: { ...this.state.conversations, [sessionId]: { ...record, entries } } };
  }

  // --- operations --------------------------------------------------------------------------------

  getConversation(sessionId: string): ConversationRecord {
    const found = this.state.conversations[sessionId];
    if (found) return found;
    const record: ConversationRecord = { sessionId, entries: [], status: 'initializing' };
    this.state = { ...this.state, conversations: { ...this.state.conversations, [sessionId]: record } };
    this.schedule();
    return record;
  }

  setConversationEntries(sessionId: string, entries: readonly ConversationEntry[]): void {
    if (this.state.conversations[sessionId]?.entries === entries) return;
    this.setEntries(sessionId, entries);
    this.schedule();
  }

  clearSession(sessionId: string): void {
    const had = sessionId in this.state.conversations || this.state.cancelledSessions.has(sessionId);
    if (!had) return;
    const conversations = { ...this.state.conversations };
    delete conversations[sessionId];
    const cancelledSessions = new Set(this.state.cancelledSessions);
    cancelledSessions.delete(sessionId);
    this.state = { conversations, cancelledSessions };
    this.publishNow();
  }

  isSessionCancelled(sessionId: string): boolean {
    return this.state.cancelledSessions.has(sessionId);
  }

  // Marks the session cancelled and cancels its open tool calls.
  cancelPendingToolCalls(sessionId: string): void {
    let changed = false;
    if (!this.state.cancelledSessions.has(sessionId)) {
      this.state = { ...this.state, cancelledSessions: new Set([...this.state.cancelledSessions, sessionId]) };
      changed = true;
    }
    const record = this.state.conversations[sessionId];
    if (record && record.entries.some((e) => e.type === 'tool_call' && OPEN_TOOL_STATUSES.includes(e.data.status))) {
      this.setEntries(
        sessionId,
        record.entries.map((e) => (e.type === 'tool_call' && OPEN_TOOL_STATUSES.includes(e.data.status) ? { ...e, data: { ...e.data, status: 'cancelled' } } : e)),
      );
      changed = true;
    }
    if (changed) this.publishNow();
  }

  clearSessionCancellation(sessionId: string): void {
    if (!this.state.cancelledSessions.has(sessionId)) return;
    const cancelledSessions = new Set(this.state.cancelledSessions);
    cancelledSessions.delete(sessionId);
    this.state = { ...this.state, cancelledSessions };
    this.schedule();
  }

  // One session update of a session, applied to the store's copy of its list.
  processUpdate(update: SessionUpdate & { sessionId: string }): void {
    const sessionId = update.sessionId;
    const entries = this.state.conversations[sessionId]?.entries ?? [];
    const next = this.applied(sessionId, entries, update);
    if (next === entries) return;
    this.setEntries(sessionId, next);
    this.schedule();
  }

  private applied(sessionId: string, entries: readonly ConversationEntry[], update: SessionUpdate): readonly ConversationEntry[] {
    const content = update.content as Record<string, unknown> | undefined;
    switch (update.sessionUpdate) {
      case 'user_message_chunk': {
        if (!isObject(content) || content.type !== 'text' || typeof content.text !== 'string') return entries;
        if (isInterruptedMarkerMessage(content.text)) return entries;
        const entry: UserMessageEntry = {
          type: 'user_message',
          id: `user-${sessionId}-${this.now()}`,
          content: stripFileAttachmentLinks(content.text),
          attachments: extractFileAttachmentsFromMarkdown(content.text),
          timestamp: this.now(),
        };
        return [...entries, entry];
      }
      case 'agent_message_chunk': {
        if (!isObject(content) || content.type !== 'text' || typeof content.text !== 'string') return entries;
        const last = entries[entries.length - 1];
        if (last?.type === 'assistant_message') {
          const chunks = last.chunks.slice();
          const tail = chunks[chunks.length - 1];
          if (tail?.type === 'text') chunks[chunks.length - 1] = { type: 'text', content: tail.content + content.text };
          else chunks.push({ type: 'text', content: content.text });
          return [...entries.slice(0, -1), { ...last, chunks }];
        }
        const messagePosition = entries.filter((e) => e.type === 'user_message' || e.type === 'assistant_message').length;
        const entry: AssistantMessageEntry = {
          type: 'assistant_message',
          id: `assistant-${sessionId}-${this.now()}`,
          chunks: [{ type: 'text', content: content.text }],
          timestamp: this.now(),
          messagePosition,
        };
        return [...entries, entry];
      }
      case 'tool_call':
      case 'tool_call_update':
        return this.mergedToolCall(sessionId, entries, update);
      case 'plan': {
        const plan = planFromUpdate(update, sessionId);
        return [...entries, { type: 'plan', id: plan.id, data: plan, timestamp: this.now() }];
      }
      case 'permission_request': {
        const id = text(update.toolCallId) ?? text((update.toolCall as Record<string, unknown> | undefined)?.toolCallId);
        const at = id ? findTool(entries, id) : -1;
        if (at < 0) {
          console.warn('[ConversationStore] Permission request for an unknown tool call:', id);
          return entries;
        }
        const e = entries[at] as ToolCallEntry;
        const options = Array.isArray(update.options) ? (update.options as ToolCallData['permissionOptions']) : e.data.permissionOptions;
        const status = this.isSessionCancelled(sessionId) ? 'cancelled' : 'waiting_for_confirmation';
        return replaced(entries, at, { ...e, data: { ...e.data, status, permissionOptions: options } });
      }
      default:
        return entries;
    }
  }

  private mergedToolCall(sessionId: string, entries: readonly ConversationEntry[], update: SessionUpdate): readonly ConversationEntry[] {
    const id = text(update.toolCallId) || `tool-${this.now()}`;
    const at = findTool(entries, id);
    const sent = Array.isArray(update.content) ? update.content : isObject(update.content) ? [update.content] : [];
    const cancelled = this.isSessionCancelled(sessionId);
    if (update.sessionUpdate === 'tool_call_update' && at < 0) {
      console.warn('[ConversationStore] Update for an unknown tool call:', id);
      return entries;
    }
    if (at < 0) {
      const data: ToolCallData = {
        id,
        toolCallId: id,
        kind: text(update.kind) || 'other',
        title: text(update.title) ?? 'Tool Call',
        status: cancelled ? 'cancelled' : (text(update.status) ?? 'pending'),
        content: sent as ToolCallData['content'],
        locations: update.locations as ToolCallData['locations'],
        rawInput: isObject(update.rawInput) ? update.rawInput : undefined,
        rawOutput: update.rawOutput,
        permissionOptions: Array.isArray(update.options) ? (update.options as ToolCallData['permissionOptions']) : [],
      };
      return [...entries, { type: 'tool_call', id, data, timestamp: this.now() }];
    }
    const old = (entries[at] as ToolCallEntry).data;
    let status = cancelled ? 'cancelled' : (text(update.status) ?? old.status);
    if (FINISHED_TOOL_STATUSES.includes(old.status)) status = old.status;
    const data: ToolCallData = {
      ...old,
      kind: old.kind || text(update.kind) || 'other',
      title: text(update.title) ?? old.title,
      status,
      content: sent.length > 0 ? (sent as ToolCallData['content']) : old.content,
      locations: old.locations?.length ? old.locations : (update.locations as ToolCallData['locations']),
      rawInput: isObject(update.rawInput) && Object.keys(update.rawInput).length > 0 ? update.rawInput : old.rawInput,
      rawOutput: update.rawOutput ?? old.rawOutput,
      permissionOptions: Array.isArray(update.options) ? (update.options as ToolCallData['permissionOptions']) : old.permissionOptions,
    };
    return replaced(entries, at, { type: 'tool_call', id, data, timestamp: this.now() });
  }
}

function findTool(entries: readonly ConversationEntry[], id: string): number {
  return entries.findIndex((e) => e.type === 'tool_call' && (e.id === id || e.data.toolCallId === id));
}

function replaced(entries: readonly ConversationEntry[], at: number, entry: ConversationEntry): ConversationEntry[] {
  const next = entries.slice();
  next[at] = entry;
  return next;
}

export const conversationStore = new ConversationStore();

// A React view's part of the store, as published.
export function useConversationStore<T>(selector: (s: ConversationStoreState) => T): T {
  return useSyncExternalStore(conversationStore.subscribe, () => selector(conversationStore.getPublished()));
}
useConversationStore.getState = (): ConversationStore => conversationStore;
