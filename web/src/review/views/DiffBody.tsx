// One file's diff: unified (one column of kept, removed and added lines) or split (old and new
// side by side), with a few lines of context around each change unless all lines are shown.
import { useMemo } from 'react';
import { diffArrays } from 'diff';
import { splitLines } from '../store/snapshot-utils';

type Line = { kind: 'same' | 'add' | 'del' | 'gap'; text: string; oldNo?: number; newNo?: number };

function lines(oldText: string, newText: string): Line[] {
  const out: Line[] = [];
  let o = 1;
  let n = 1;
  // The line diff over the lines with their breaks (see calculateDiff); each line is shown without
  // its "\n", as the pieces of the run's text at "\n" would be.
  for (const change of diffArrays(splitLines(oldText), splitLines(newText))) {
    for (const line of change.value) {
      const text = line.endsWith('\n') ? line.slice(0, -1) : line;
      if (change.added) out.push({ kind: 'add', text, newNo: n++ });
      else if (change.removed) out.push({ kind: 'del', text, oldNo: o++ });
      else out.push({ kind: 'same', text, oldNo: o++, newNo: n++ });
    }
  }
  return out;
}

// Kept lines further than `context` from any change fold into one gap marker.
function fold(all: Line[], context: number | null): Line[] {
  if (context === null) return all;
  const near = new Array(all.length).fill(false);
  all.forEach((l, i) => {
    if (l.kind === 'same') return;
    for (let j = Math.max(0, i - context); j <= Math.min(all.length - 1, i + context); j++) near[j] = true;
  });
  const out: Line[] = [];
  all.forEach((l, i) => {
    if (l.kind !== 'same' || near[i]) out.push(l);
    else if (out[out.length - 1]?.kind !== 'gap') out.push({ kind: 'gap', text: '⋯' });
  });
  return out;
}

const sign = { same: ' ', add: '+', del: '-', gap: '' };

export function DiffBody({
  oldText,
  newText,
  mode = 'unified',
  wrap = false,
  context = 2,
}: {
  oldText: string;
  newText: string;
  mode?: 'unified' | 'split';
  wrap?: boolean;
  context?: number | null;
}) {
  const shown = useMemo(() => fold(lines(oldText, newText), context), [oldText, newText, context]);
  const style = { whiteSpace: wrap ? ('pre-wrap' as const) : ('pre' as const) };
  if (mode === 'split') {
    return (
      <div className="diff-body split" data-testid="diff-body" data-mode="split">
        {shown.map((l, i) => (
          <div key={i} className={`diff-row ${l.kind}`}>
            <code className="diff-cell old" style={style}>
              {l.kind === 'add' ? '' : l.text}
            </code>
            <code className="diff-cell new" style={style}>
              {l.kind === 'del' ? '' : l.text}
            </code>
          </div>
        ))}
      </div>
    );
  }
  return (
    <div className="diff-body unified" data-testid="diff-body" data-mode="unified">
      {shown.map((l, i) => (
        <div key={i} className={`diff-line ${l.kind}`} data-kind={l.kind}>
          <span className="diff-no">{l.oldNo ?? ''}</span>
          <span className="diff-no">{l.newNo ?? ''}</span>
          <code style={style}>
            {sign[l.kind]}
            {l.text}
          </code>
        </div>
      ))}
    </div>
  );
}
