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
import { OPEN_TOOL_STATUSES, type ConversationEntry } from './types';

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


export interface ConversationStoreOptions {
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export class ConversationStore {
  private state: ConversationStoreState = { conversations: {}, cancelledSessions: new Set() };
  private published: ConversationStoreState = this.state;
  private readonly listeners = new Set<() => void>();
  private timer: unknown;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(options: ConversationStoreOptions = {}) {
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
}

export const conversationStore = new ConversationStore();

// A React view's part of the store, as published.
export function useConversationStore<T>(selector: (s: ConversationStoreState) => T): T {
  return useSyncExternalStore(conversationStore.subscribe, () => selector(conversationStore.getPublished()));
}
useConversationStore.getState = (): ConversationStore => conversationStore;
