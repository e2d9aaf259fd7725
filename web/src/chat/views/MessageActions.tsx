// The actions a sent user message offers on hover: Edit Message, Restore Checkpoint (with its
// confirmation), Copy Message and Show Diff when the message's round changed files. None while the
// turn runs: the panel hides them by its streaming mark (chat.css), so that a turn's start and end
// change one attribute instead of the actions of every message in the list.
import { useState } from 'react';
import { Copy, FileDiff, Pencil, RotateCcw } from 'lucide-react';
import { ClipboardService } from '../../shell/native/clipboard-service';
import { useMessageDiffStore } from '../../review/stores';
import { useOpenMultiDiff } from '../../review/edits/open-review';
import { RestoreCheckpointDialog } from '../../review/views/RestoreCheckpointDialog';
import { cleanMessageText } from '../model/text';
import type { UserMessageEntry } from '../model/types';
import type { ChatController } from '../session/chat-controller';
import { useChatSessionId } from './chat-context';

export function MessageActions({ entry, controller, onEdit }: { entry: UserMessageEntry; controller: ChatController | null; onEdit: () => void }) {
  const sessionId = useChatSessionId();
  const hasDiff = useMessageDiffStore((s) => (s.diffs[sessionId]?.[entry.id]?.editsSummaryDiff.length ?? 0) > 0);
  const [restoring, setRestoring] = useState(false);
  const openMultiDiff = useOpenMultiDiff(sessionId || undefined, entry.id);
  if (!controller) return null;
  // A hidden action does nothing while a turn runs.
  const idle = () => !controller.getSnapshot().isStreaming;
  return (
    <>
      <span className="message-idle-actions">
        <button className="link-button" title="Edit Message" aria-label="Edit Message" data-testid="message-edit" onClick={() => idle() && onEdit()}>
          <Pencil size={12} />
        </button>
        <button
          className="link-button"
          title="Restore Checkpoint"
          aria-label="Restore Checkpoint"
          data-testid="message-restore"
          onClick={() => idle() && setRestoring(true)}
        >
          <RotateCcw size={12} />
        </button>
        <button
          className="link-button"
          title="Copy Message"
          aria-label="Copy Message"
          data-testid="message-copy"
          onClick={() => idle() && void ClipboardService.writeText(cleanMessageText(entry.content)).catch(() => {})}
        >
          <Copy size={12} />
        </button>
        {hasDiff && (
          <button className="link-button" title="Show Diff" aria-label="Show Diff" data-testid="message-show-diff" onClick={() => idle() && void openMultiDiff()}>
            <FileDiff size={12} />
          </button>
        )}
      </span>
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
