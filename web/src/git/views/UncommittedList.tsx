// The list of uncommitted files: 28-pixel rows, only those in view (plus one above and below)
// rendered. A row opens the file's working-copy diff.
import { useEffect, useRef, useState } from 'react';
import { appEvents } from '../../shell/app/app-events';
import { getFileIcon } from '../../panel/icons/file-icons';
import type { ChangedFile, GitTreeState } from '../working-copy';
import { ROW_HEIGHT, visibleRange } from './history-list';

export const STATE_MARKS: Record<GitTreeState, { letter: string; color: string }> = {
  modified: { letter: 'M', color: '#fde047' },
  added: { letter: 'A', color: '#34d399' },
  deleted: { letter: 'D', color: '#f87171' },
  untracked: { letter: 'U', color: '#34d399' },
  renamed: { letter: 'R', color: '#60a5fa' },
  copied: { letter: 'C', color: '#60a5fa' },
  unchanged: { letter: '', color: 'var(--text)' },
};

export function UncommittedList({ files }: { files: ChangedFile[] }) {
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 0 });

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    let frame: number | null = null;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight });
    const onScroll = () => {
      if (frame !== null) cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        frame = null;
        measure();
      });
    };
    measure();
    el.addEventListener('scroll', onScroll, { passive: true });
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    ro?.observe(el);
    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      el.removeEventListener('scroll', onScroll);
      ro?.disconnect();
    };
  }, []);

  // Without a layout (the first paint) the list shows a screenful.
  const [start, end] = visibleRange(view.top, view.height || 20 * ROW_HEIGHT, files.length);
  return (
    <div className="git-files" ref={scroller} data-testid="git-files">
      <div style={{ position: 'relative', height: files.length * ROW_HEIGHT }}>
        {files.slice(start, end).map((f, i) => {
          const mark = STATE_MARKS[f.gitStatus];
          const stats = f.diffStats;
          return (
            <div
              key={f.path}
              className="git-file-row"
              data-testid="git-file-row"
              data-path={f.relativePath}
              style={{ top: (start + i) * ROW_HEIGHT }}
              title={f.relativePath || f.name}
              onClick={() => appEvents.emit('filetree:open-diff', { path: f.path })}
            >
              <span className="git-file-dot" style={{ background: mark.color }} />
              {getFileIcon(f.path, 14)}
              <span className="git-file-name" style={{ color: mark.color }}>
                {f.name}
              </span>
              {stats && (stats.additions > 0 || stats.deletions > 0) && (
                <span className="git-file-counts" data-testid="git-file-counts">
                  {stats.additions > 0 && <span className="add">+{stats.additions}</span>}
                  {stats.deletions > 0 && <span className="del">-{stats.deletions}</span>}
                </span>
              )}
              <span className="git-file-letter" data-testid="git-file-letter" style={{ color: mark.color }}>
                {mark.letter}
              </span>
            </div>
          );
        })}
      </div>
    </div>
  );
}
