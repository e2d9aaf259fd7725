// The review view: every file a round changed, one below the other, each a collapsible diff,
// with totals, display switches and the user message that started the round (which can be
// copied, or restored from here exactly as from the message itself).
import { useEffect, useMemo, useState } from 'react';
import { CheckSquare, ChevronDown, ChevronRight, Columns2, Copy, FileText, RotateCcw, Rows2, Square } from 'lucide-react';
import { toast } from 'sonner';
import { ClipboardService } from '../../shell/native/clipboard-service';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import type { UserMessageEntry } from '../../chat/model/types';
import { reviewPanels } from '../edits/review-controller';
import type { FileDiff } from '../edits/round-diff';
import { calculateDiff, fileName, parentDir } from '../store/snapshot-utils';
import { DiffBody } from './DiffBody';
import { RestoreCheckpointDialog } from './RestoreCheckpointDialog';

export function stripWorkspacePrefix(path: string, workspace: string): string {
  const base = workspace.replace(/[\\/]+$/, '');
  return base && path.startsWith(base) && /[\\/]/.test(path[base.length] ?? '') ? path.slice(base.length + 1) : path;
}

export function countLines(d: FileDiff): { additions: number; deletions: number } {
  if (typeof d.added === 'number' && typeof d.removed === 'number') return { additions: d.added, deletions: d.removed };
  return calculateDiff(d.oldText, d.newText);
}

// Files whose diff bodies are drawn in the first frame, and how many more follow in each later
// frame: a round of hundreds of large files would otherwise hold the page for seconds before
// anything shows.
const FIRST_BODIES = 8;
const BODIES_PER_FRAME = 6;

// How many diff bodies of `count` files are drawn so far; grows frame by frame up to `count`.
export function useProgressiveCount(count: number): number {
  const [shown, setShown] = useState(() => Math.min(count, FIRST_BODIES));
  useEffect(() => {
    if (shown >= count) return;
    const frame = requestAnimationFrame(() => setShown((n) => Math.min(count, n + BODIES_PER_FRAME)));
    return () => cancelAnimationFrame(frame);
  }, [shown, count]);
  return Math.min(shown, count);
}

export function MultiDiff({ diffs, messageId, sessionId }: { diffs: FileDiff[]; messageId?: string; sessionId?: string }) {
  const workspace = useWorkspaceStore((s) => s.currentWorkspace);
  const [mode, setMode] = useState<'unified' | 'split'>('unified');
  const [wrap, setWrap] = useState(false);
  const [showAll, setShowAll] = useState(false);
  const [closed, setClosed] = useState<Set<string>>(new Set());
  const [dialog, setDialog] = useState(false);
  const files = useMemo(() => diffs.map((d) => ({ ...d, ...countLines(d) })), [diffs]);
  const drawn = useProgressiveCount(files.length);
  const review = sessionId ? reviewPanels.get(sessionId) : undefined;
  const message = review
    ?.entriesForView()
    .find((e): e is UserMessageEntry => e.type === 'user_message' && e.id === messageId);
  if (files.length === 0)
    return (
      <div className="multi-diff empty" data-testid="multi-diff">
        <div>📄</div>
        <div>No changes to display</div>
      </div>
    );
  const adds = files.reduce((n, f) => n + f.additions, 0);
  const dels = files.reduce((n, f) => n + f.deletions, 0);
  const toggle = (path: string) =>
    setClosed((s) => {
      const next = new Set(s);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  const restore = async () => {
    setDialog(false);
    if (!messageId || !review || !workspace) {
      toast.error('Cannot restore checkpoint: missing session or workspace');
      return;
    }
    const loading = toast.loading('Restoring checkpoint...');
    try {
      await review.restoreCheckpoint(messageId);
      toast.dismiss(loading);
      toast.success('Checkpoint restored successfully');
    } catch (error) {
      toast.dismiss(loading);
      toast.error(error instanceof Error && error.message ? error.message : 'Failed to restore checkpoint');
    }
  };
  return (
    <div className="multi-diff" data-testid="multi-diff" data-file-count={files.length}>
      <div className="multi-diff-head">
        <span>
          {files.length} {files.length === 1 ? 'file changed' : 'files changed'}
        </span>
        <b className="diff-add" data-testid="multi-diff-additions">+{adds}</b>
        <b className="diff-del" data-testid="multi-diff-deletions">-{dels}</b>
        <span className="multi-diff-switches">
          <button className="link-button" aria-pressed={wrap} onClick={() => setWrap((w) => !w)}>
            {wrap ? <CheckSquare size={12} /> : <Square size={12} />} Word Wrap
          </button>
          <button className="link-button" aria-pressed={showAll} onClick={() => setShowAll((a) => !a)}>
            {showAll ? <CheckSquare size={12} /> : <Square size={12} />} Show All
          </button>
          <button className="link-button" aria-label="Unified view" style={{ opacity: mode === 'unified' ? 1 : 0.5 }} onClick={() => setMode('unified')}>
            <Rows2 size={14} />
          </button>
          <button className="link-button" aria-label="Split view" style={{ opacity: mode === 'split' ? 1 : 0.5 }} onClick={() => setMode('split')}>
            <Columns2 size={14} />
          </button>
        </span>
      </div>
      {message && (
        <div className="multi-diff-message">
          <div className="multi-diff-bubble">{message.content}</div>
          <button className="link-button" data-testid="multi-diff-restore" onClick={() => setDialog(true)}>
            <RotateCcw size={12} /> Restore checkpoint
          </button>
          <button
            className="link-button"
            onClick={() =>
              ClipboardService.writeText(message.content).then(
                () => toast.success('Message content copied to clipboard'),
                () => toast.error('Failed to copy message content'),
              )
            }
          >
            <Copy size={12} /> Copy message
          </button>
        </div>
      )}
      <div className="multi-diff-files">
        {files.map((f, i) => {
          const shown = stripWorkspacePrefix(f.filePath, workspace);
          const folder = parentDir(shown);
          const open = !closed.has(f.filePath);
          return (
            <div key={f.filePath} className="multi-diff-file" data-testid="multi-diff-file" data-file-path={f.filePath} data-additions={f.additions} data-deletions={f.deletions}>
              <button className="multi-diff-file-head" onClick={() => toggle(f.filePath)} aria-expanded={open}>
                <FileText size={12} />
                <span className="multi-diff-name">{fileName(shown)}</span>
                {folder && folder !== shown && <span className="multi-diff-folder">{folder.replace(/\\/g, '/')}/</span>}
                <span className="diff-add">+{f.additions}</span>
                <span className="diff-del">-{f.deletions}</span>
                {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
              </button>
              {open && i < drawn && <DiffBody oldText={f.oldText} newText={f.newText} mode={mode} wrap={wrap} context={showAll ? null : 2} />}
              {open && i >= drawn && <div className="diff-body pending" data-testid="diff-body-pending" />}
            </div>
          );
        })}
      </div>
      <RestoreCheckpointDialog open={dialog} onOpenChange={setDialog} onConfirm={() => void restore()} />
    </div>
  );
}
