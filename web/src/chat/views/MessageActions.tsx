// The actions a sent user message offers on hover: Edit Message, Restore Checkpoint (with its
// confirmation) and Show Diff when the message's round changed files. None while the turn runs.
import { useState, useSyncExternalStore } from 'react';
import { FileDiff, Pencil, RotateCcw } from 'lucide-react';
import { useMessageDiffStore } from '../../review/stores';
import { useOpenMultiDiff } from '../../review/edits/open-review';
import { RestoreCheckpointDialog } from '../../review/views/RestoreCheckpointDialog';
import type { UserMessageEntry } from '../model/types';
import type { ChatController } from '../session/chat-controller';

const noSubscribe = () => () => {};

export function MessageActions({ entry, controller, onEdit }: { entry: UserMessageEntry; controller: ChatController | null; onEdit: () => void }) {
  const streaming = useSyncExternalStore(controller?.subscribe ?? noSubscribe, () => controller?.getSnapshot().isStreaming ?? false);
  const sessionId = useSyncExternalStore(controller?.subscribe ?? noSubscribe, () => controller?.getSnapshot().session?.id ?? '');
  const hasDiff = useMessageDiffStore((s) => (s.diffs[sessionId]?.[entry.id]?.editsSummaryDiff.length ?? 0) > 0);
  const [restoring, setRestoring] = useState(false);
  const openMultiDiff = useOpenMultiDiff(sessionId || undefined, entry.id);
  if (!controller) return null;
  return (
    <>
      {!streaming && (
        <>
          <button className="link-button" title="Edit Message" aria-label="Edit Message" data-testid="message-edit" onClick={onEdit}>
            <Pencil size={12} />
          </button>
          <button className="link-button" title="Restore Checkpoint" aria-label="Restore Checkpoint" data-testid="message-restore" onClick={() => setRestoring(true)}>
            <RotateCcw size={12} />
          </button>
          {hasDiff && (
            <button className="link-button" title="Show Diff" aria-label="Show Diff" data-testid="message-show-diff" onClick={() => void openMultiDiff()}>
              <FileDiff size={12} />
            </button>
          )}
        </>
      )}
      <RestoreCheckpointDialog
        open={restoring}
        onOpenChange={setRestoring}
        onConfirm={() => {
          setRestoring(false);
          void controller.review.restoreCheckpoint(entry.id);
        }}
      />
    </>
  );
}
