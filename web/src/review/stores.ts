// The review's page-wide stores, in memory only: the checkpoint actions of each session (keep
// all, reject all), the diffs each edit summary saved for its user message, and the review tabs
// of the preview side.
import { create } from 'zustand';
import { useGlobalStore } from '../shell/stores/global-store';
import type { FileDiff, LoadedDiff, PanelReview } from './review-types';
import { conversationStore } from '../chat/model/conversation-store';

// The review of each chat panel by its session id, for views outside the panel (the review tab, a
// message's Show Diff): it knows the snapshot index the session's edits are in.
export const reviewPanels = new Map<string, PanelReview>();

export interface CheckpointAction {
  id: string;
  type: 'keep-all' | 'reject-all' | 'keep-file' | 'reject-file';
  messageId: string;
  files: string[];
  fileCount: number;
  snapshotId: string;
  timestamp: number;
}

const random9 = () => Math.random().toString(36).slice(2, 11).padEnd(9, '0');

interface MessageHistoryState {
  actions: Record<string, CheckpointAction[]>;
  addCheckpointAction(sessionId: string, a: Omit<CheckpointAction, 'id' | 'timestamp'>, now?: number): void;
  removeActionsAfterTimestamp(sessionId: string, t: number): void;
  clearSession(sessionId: string): void;
  // A new session took over the conversation of `from`: its actions are `to`'s from now on.
  moveSession(from: string, to: string): void;
}

export const useMessageHistoryStore = create<MessageHistoryState>((set) => ({
  actions: {},
  addCheckpointAction: (sessionId, a, now = Date.now()) =>
    set((s) => ({
      actions: { ...s.actions, [sessionId]: [...(s.actions[sessionId] ?? []), { ...a, id: `action-${now}-${random9()}`, timestamp: now }] },
    })),
  removeActionsAfterTimestamp: (sessionId, t) =>
    set((s) => ({ actions: { ...s.actions, [sessionId]: (s.actions[sessionId] ?? []).filter((a) => a.timestamp <= t) } })),
  clearSession: (sessionId) =>
    set((s) => {
      const next = { ...s.actions };
      delete next[sessionId];
      return { actions: next };
    }),
  moveSession: (from, to) =>
    set((s) => {
      if (!s.actions[from]) return s;
      const next = { ...s.actions, [to]: [...s.actions[from], ...(s.actions[to] ?? [])] };
      delete next[from];
      return { actions: next };
    }),
}));

export interface SavedDiff {
  editsSummaryDiff: FileDiff[];
  messageContent?: string;
}

interface MessageDiffState {
  diffs: Record<string, Record<string, SavedDiff>>;
  // Without a message id, both name the session's newest user message.
  setDiff(sessionId: string, messageId: string | undefined, value: { diffs: FileDiff[]; messageContent?: string }): void;
  getDiff(sessionId: string, messageId: string | undefined): SavedDiff | null;
  // The id of the newest user message of the session's conversation.
  getLastMessageId(sessionId: string): string | undefined;
  clearSession(sessionId: string): void;
  // A new session took over the conversation of `from`: the diffs of its messages are `to`'s.
  moveSession(from: string, to: string): void;
  clearAll(): void;
}

export const useMessageDiffStore = create<MessageDiffState>((set, get) => ({
  diffs: {},
  getLastMessageId: (sessionId) => {
    const entries = conversationStore.getConversation(sessionId).entries;
    for (let i = entries.length - 1; i >= 0; i--) if (entries[i].type === 'user_message') return entries[i].id;
    return undefined;
  },
  setDiff: (sessionId, given, value) => {
    const messageId = given ?? get().getLastMessageId(sessionId);
    if (!messageId) {
      console.warn('[MessageDiffStore] No messageId found for session:', sessionId);
      return;
    }
    set((s) => {
      const earlier = s.diffs[sessionId]?.[messageId];
      const saved: SavedDiff = { editsSummaryDiff: value.diffs, messageContent: value.messageContent ?? earlier?.messageContent };
      return { diffs: { ...s.diffs, [sessionId]: { ...(s.diffs[sessionId] ?? {}), [messageId]: saved } } };
    });
  },
  getDiff: (sessionId, given) => {
    const messageId = given ?? get().getLastMessageId(sessionId);
    const saved = messageId ? get().diffs[sessionId]?.[messageId] : undefined;
    return saved && saved.editsSummaryDiff.length > 0 ? saved : null;
  },
  clearSession: (sessionId) =>
    set((s) => {
      const next = { ...s.diffs };
      delete next[sessionId];
      return { diffs: next };
    }),
  moveSession: (from, to) =>
    set((s) => {
      if (!s.diffs[from]) return s;
      const next = { ...s.diffs, [to]: { ...s.diffs[from], ...(s.diffs[to] ?? {}) } };
      delete next[from];
      return { diffs: next };
    }),
  clearAll: () => set({ diffs: {} }),
}));

export interface ReviewTab {
  id: string;
  type: 'multi-diff' | 'file';
  title: string;
  diffs: LoadedDiff[];
  messageId?: string;
  sessionId?: string;
}

interface ReviewTabsState {
  tabs: ReviewTab[];
  activeId?: string;
  // Opens the tab, or replaces the one with the same id, and shows it.
  open(tab: ReviewTab): void;
  close(id: string): void;
}

// Where review tabs open: the preview panel registers itself here; until then (and in tests that
// mount the review alone) they are kept in this store.
type ReviewTabSink = (tab: ReviewTab) => void;
let sink: ReviewTabSink | undefined;
export function setReviewTabSink(fn: ReviewTabSink | undefined): void {
  sink = fn;
}

export const useReviewTabs = create<ReviewTabsState>((set) => ({
  tabs: [],
  open: (tab) =>
    set((s) => {
      if (sink) {
        sink(tab);
        return s;
      }
      const at = s.tabs.findIndex((t) => t.id === tab.id);
      const tabs = at < 0 ? [...s.tabs, tab] : s.tabs.map((t, i) => (i === at ? tab : t));
      useGlobalStore.getState().setIsSidebarCollapsed(false);
      return { tabs, activeId: tab.id };
    }),
  close: (id) =>
    set((s) => {
      const tabs = s.tabs.filter((t) => t.id !== id);
      return { tabs, activeId: s.activeId === id ? tabs[tabs.length - 1]?.id : s.activeId };
    }),
}));

export const diffTitle = (text: string | undefined) => (text ? `Diff (${text})` : 'Diff Viewer');
