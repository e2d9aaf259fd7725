// The chat panel as the edit review sees it: its session and workspace, and the few panel actions
// a restore needs. The review reads the panel's list from the conversation store.
import type { ReviewHost } from '../../review/edits/review-controller';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import type { ReviewPanel } from './panel-parts';

export function reviewHostFor(c: ReviewPanel): ReviewHost {
  return {
    session: () => {
      const s = c.getSnapshot().session;
      return s ? { id: s.id, snapshotChain: s.snapshotChain, instanceId: s.instanceId, claudeSessionId: s.claudeSessionId } : undefined;
    },
    workspace: () => useWorkspaceStore.getState().currentWorkspace || undefined,
    // The store's copy as the agent has left it so far: updates still queued for the next frame
    // are applied first.
    sync: () => {
      c.flushUpdates();
      c.syncStore();
    },
    // For the edit tracking, on every file report: the panel's list with the queued updates taken
    // in, not yet drawn.
    currentEntries: () => {
      c.applyQueuedUpdates();
      return c.model.entries;
    },
    replaceEntries: (entries) => c.replaceEntries(entries),
    tell: (text) => c.addAssistantNote(text),
    isStreaming: () => c.getSnapshot().isStreaming,
    isCurrent: () => c.isCurrentWorker(),
    stopWithoutCancel: () => c.stopCurrentConversation(true),
    putBackText: (text) => {
      c.setText(text);
      setTimeout(() => c.focusInput?.(), 150);
    },
    send: (text, files) => c.send({ text, ...(files?.length ? { files } : {}), ownFilesOnly: true }),
    completedEditFiles: () => [...c.model.completedEditFiles.keys()],
    setSnapshotChain: (chain) => c.setSnapshotChain(chain),
  };
}
