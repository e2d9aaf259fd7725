// The panel above the composer while a turn streams: how many files the round changed so far,
// their line counts, and the round's review tab. Hidden, it fades out showing the last list.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { ChevronDown, ChevronRight, FileText } from 'lucide-react';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { useFadeOut } from '../../chat/views/fade-out';
import type { ReviewController } from '../edits/review-controller';
import type { RoundFile } from '../edits/round-diff';
import { parentDir } from '../store/snapshot-utils';
import { stripWorkspacePrefix } from './paths';
import './review.css';

export function EditsPanel({ review, streaming }: { review: ReviewController; streaming: boolean }) {
  const version = useSyncExternalStore(review.subscribe, review.getVersion);
  const workspace = useWorkspaceStore((s) => s.currentWorkspace);
  const [files, setFiles] = useState<RoundFile[]>([]);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!streaming) {
      setFiles([]);
      return;
    }
    let live = true;
    void review.currentEdits().then((found) => {
      // The last non-empty list stays while the stream lasts.
      if (live && found.length > 0) setFiles(found);
    });
    return () => {
      live = false;
    };
  }, [review, version, streaming]);
  const { value: shown, fading } = useFadeOut(streaming && files.length > 0 ? files : null);
  if (!shown) return null;
  const adds = shown.reduce((n, f) => n + f.additions, 0);
  const dels = shown.reduce((n, f) => n + f.deletions, 0);
  return (
    <div
      className={fading ? 'edits-panel fading-out' : 'edits-panel'}
      data-testid="edits-panel"
      data-file-count={shown.length}
      data-fading={fading ? 'true' : undefined}
    >
      <div className="edits-panel-head">
        <button className="link-button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />} {shown.length} files changed
        </button>
        {adds > 0 && <span className="diff-add">+{adds}</span>}
        {dels > 0 && <span className="diff-del">-{dels}</span>}
        <button className="link-button" onClick={() => void review.openCurrentReview(shown)}>
          Review
        </button>
      </div>
      {open && (
        <div className="edits-panel-list">
          {shown.map((f) => (
            <button key={f.filePath} className="edit-summary-file" onClick={() => void review.openEditDiff(f.filePath)}>
              <FileText size={12} />
              <span className="edit-summary-name">{f.filename}</span>
              <span className="multi-diff-folder">{parentDir(stripWorkspacePrefix(f.filePath, workspace)).replace(/\\/g, '/')}</span>
              {f.additions > 0 && <span className="diff-add">+{f.additions}</span>}
              {f.deletions > 0 && <span className="diff-del">-{f.deletions}</span>}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
