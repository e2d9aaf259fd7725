// The card after a round of edits: the round's files with their line counts, a diff per file,
// all of them in one review tab, and Undo, which puts the round's files back.
import { memo, useLayoutEffect, useRef, useState, useSyncExternalStore, type CSSProperties } from 'react';
import { ChevronRight, FileText, RotateCcw } from 'lucide-react';
import type { EditSummaryEntry } from '../../chat/model/types';
import type { ReviewController, SummaryFile } from '../edits/review-controller';
import { RestoreCheckpointDialog } from './RestoreCheckpointDialog';
import { useSlicedCount } from './frame-slices';
import './review.css';

// Rows drawn in the card's first frame, and how many more in each later frame: a round of hundreds
// of files would otherwise hold the page for a long task at the round's end. The rows not drawn yet
// keep their room (the first row's height each), so the card has its full height from the start;
// rows out of view keep that height too (see review.css).
export const FIRST_CARD_ROWS = 24;
export const CARD_ROWS_PER_FRAME = 48;

export const EditSummaryCard = memo(function EditSummaryCard({ entry, review }: { entry: EditSummaryEntry; review: ReviewController }) {
  // Renders again only when what it shows of the review changes (Undo, a file undone), not on
  // every change the tracking reports while a later round runs.
  useSyncExternalStore(review.subscribe, () => review.cardState(entry));
  const [dialog, setDialog] = useState(false);
  const files = (entry.data.files as SummaryFile[]).filter((f) => !(typeof f.oldText === 'string' && typeof f.newText === 'string' && f.oldText === f.newText));
  const shown = useSlicedCount(files.length, FIRST_CARD_ROWS, CARD_ROWS_PER_FRAME);
  const firstRow = useRef<HTMLDivElement>(null);
  const [rowHeight, setRowHeight] = useState(0);
  const waiting = shown < files.length;
  useLayoutEffect(() => {
    if (waiting && !rowHeight && firstRow.current) setRowHeight(firstRow.current.offsetHeight);
  }, [waiting, rowHeight]);
  if (files.length === 0) return null;
  const undoable = review.canUndo(entry);
  const undo = () => {
    if (entry.messageId) setDialog(true);
    else void review.rejectAllPending();
  };
  return (
    <div
      className="edit-summary"
      data-testid="edit-summary"
      data-file-count={files.length}
      data-message-id={entry.messageId ?? ''}
      style={rowHeight ? ({ '--summary-row-height': `${rowHeight}px` } as CSSProperties) : undefined}
    >
      <div className="edit-summary-head">
        <span className="edit-summary-title">{files.length} files changed</span>
        <span className="edit-summary-actions">
          {undoable && (
            <button className="link-button" data-testid="edit-summary-undo" onClick={undo}>
              <RotateCcw size={12} /> Undo
            </button>
          )}
          <button className="link-button" data-testid="edit-summary-review" onClick={() => void review.openReview(entry.messageId)}>
            Review
          </button>
        </span>
      </div>
      {files.slice(0, shown).map((f, i) => (
        <div key={f.id} className="edit-summary-row" ref={i === 0 ? firstRow : undefined}>
          <button
            className="edit-summary-file"
            data-testid="edit-summary-file"
            data-file-path={f.filePath}
            data-additions={f.additions}
            data-deletions={f.deletions}
            onClick={() => review.openFileDiff(f)}
          >
            <FileText size={12} />
            <span className="edit-summary-name">{f.filename}</span>
            {f.additions > 0 && <span className="diff-add">+{f.additions}</span>}
            {f.deletions > 0 && <span className="diff-del">-{f.deletions}</span>}
            <ChevronRight size={12} />
          </button>
          {undoable && !review.isFileUndone(entry, f.filePath) && (
            <button className="link-button" title="Undo this file" aria-label={`Undo ${f.filename}`} data-testid="edit-summary-file-undo" onClick={() => void review.undoFile(entry, f.filePath)}>
              <RotateCcw size={11} />
            </button>
          )}
        </div>
      ))}
      {waiting && <div className="edit-summary-pending" aria-hidden style={{ height: (files.length - shown) * rowHeight }} />}
      <RestoreCheckpointDialog
        open={dialog}
        onOpenChange={setDialog}
        onConfirm={() => {
          setDialog(false);
          void review.undo({ ...entry, data: { ...entry.data, files } });
        }}
      />
    </div>
  );
});
