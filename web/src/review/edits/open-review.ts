// Opening the review tab of a round: the diffs its edit summary saved for the user message that
// began it, else the diffs of the first snapshot after that message, in one multi-file diff tab
// ("multi-diff-<message id>"; opening it again replaces its diffs).
import { useCallback } from 'react';
import { conversationStore } from '../../chat/model/conversation-store';
import type { ConversationEntry, UserMessageEntry } from '../../chat/model/types';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { SnapshotService } from '../store/snapshot-service';
import { diffTitle, reviewPanels, useMessageDiffStore, useReviewTabs } from '../stores';
import { extractMessageDiffs, withTexts } from './round-diff';

// Opens the review of the round the message of session `sessionId` began, from the snapshot
// index of `store` (the session's own, or the one it goes on with); answers whether a tab opened
// (a round that changed nothing opens none).
export async function openMessageReview(
  store: SnapshotService,
  sessionId: string,
  entries: readonly ConversationEntry[],
  messageId: string,
): Promise<boolean> {
  const saved = useMessageDiffStore.getState().getDiff(sessionId, messageId);
  const user = entries.find((e): e is UserMessageEntry => e.type === 'user_message' && e.id === messageId);
  let text = saved?.messageContent;
  let diffs = saved ? await withTexts(store, saved.editsSummaryDiff) : [];
  if (diffs.length === 0) {
    await store.init();
    diffs = await extractMessageDiffs(store, entries, messageId);
    text = user?.content;
  }
  if (diffs.length === 0) return false;
  useReviewTabs.getState().open({ id: `multi-diff-${messageId}`, type: 'multi-diff', title: diffTitle(text), diffs, messageId, sessionId });
  return true;
}

// `openMultiDiff` opens the review of the given message's round, else of the session's newest user
// message; through the session's chat panel when one holds it (its edits may be kept in the index
// of an earlier session of the same conversation).
export function useOpenMultiDiff(sessionId: string | undefined, messageId?: string): () => Promise<boolean> {
  return useCallback(async () => {
    if (!sessionId) {
      console.warn('[useOpenMultiDiff] No sessionId provided');
      return false;
    }
    const id = messageId ?? useMessageDiffStore.getState().getLastMessageId(sessionId);
    if (!id) {
      console.warn('[useOpenMultiDiff] No user message found');
      return false;
    }
    const workspace = useWorkspaceStore.getState().currentWorkspace;
    if (!workspace) return false;
    try {
      const panel = reviewPanels.get(sessionId);
      if (panel) return await panel.openReview(id);
      return await openMessageReview(new SnapshotService(workspace, sessionId), sessionId, conversationStore.getConversation(sessionId).entries, id);
    } catch (error) {
      console.error('[useOpenMultiDiff] Failed to open the review:', error);
      return false;
    }
  }, [sessionId, messageId]);
}
