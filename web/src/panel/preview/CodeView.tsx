// The page's read-only code and diff viewer: highlighted lines with numbers, or a line diff in one
// column (unified) or two (split), with folded context.
import { memo, useMemo, type CSSProperties } from 'react';
import { codeLines, diffItems, foldDiff, type CodeLine, type DiffItem } from './code-lines';
import './preview.css';

export interface CodeViewProps {
  mode?: 'normal' | 'diff';
  code?: string;
  oldCode?: string;
  newCode?: string;
  language?: string;
  viewMode?: 'unified' | 'split';
  contextLines?: number;
  showLineNumbers?: boolean;
  wordWrap?: boolean;
  className?: string;
}

const Line = memo(function Line({ line, wrap }: { line?: CodeLine; wrap: boolean }) {
  const indent = line?.indent ?? 0;
  const style: CSSProperties = wrap
    ? { whiteSpace: 'pre-wrap', wordBreak: 'break-word', paddingLeft: `${indent}ch`, textIndent: `-${indent}ch` }
    : { whiteSpace: 'pre' };
  const html = line ? '\u00a0'.repeat(indent) + line.markup : '';
  const empty = !line || line.markup.replace(/<[^>]*>/g, '').trim() === '';
  return (
    <code className={empty ? 'code-line empty' : 'code-line'} style={style} dangerouslySetInnerHTML={{ __html: html || '\u00a0' }} />
  );
});

const MARK: Record<DiffItem['kind'], string> = { added: '+', removed: '-', omitted: '⋯', context: ' ' };

function Unified({ items, numbers, wrap }: { items: DiffItem[]; numbers: boolean; wrap: boolean }) {
  const hasOld = numbers && items.some((i) => i.oldNumber !== undefined);
  const hasNew = numbers && items.some((i) => i.newNumber !== undefined);
  return (
    <div className="code-view-rows">
      {items.map((it, i) => (
        <div key={i} className={`diff-row ${it.kind}`} data-kind={it.kind}>
          {hasOld && <span className="code-no">{it.kind === 'added' || it.kind === 'omitted' ? '' : it.oldNumber}</span>}
          {hasNew && <span className="code-no">{it.kind === 'removed' || it.kind === 'omitted' ? '' : it.newNumber}</span>}
          <span className="diff-mark">{MARK[it.kind]}</span>
          {it.kind === 'omitted' ? <span className="diff-omitted">{it.label}</span> : <Line line={it.line} wrap={wrap} />}
        </div>
      ))}
    </div>
  );
}

interface SplitRow {
  kind: 'context' | 'omitted' | 'changed' | 'removed' | 'added';
  left?: DiffItem;
  right?: DiffItem;
  label?: string;
}

export function splitRows(items: DiffItem[]): SplitRow[] {
  const rows: SplitRow[] = [];
  let i = 0;
  while (i < items.length) {
    const it = items[i];
    if (it.kind === 'context') rows.push({ kind: 'context', left: it, right: it });
    else if (it.kind === 'omitted') rows.push({ kind: 'omitted', label: it.label });
    else if (it.kind === 'added') rows.push({ kind: 'added', right: it });
    else {
      const removed: DiffItem[] = [];
      while (i < items.length && items[i].kind === 'removed') removed.push(items[i++]);
      const added: DiffItem[] = [];
      while (i < items.length && items[i].kind === 'added') added.push(items[i++]);
      for (let k = 0; k < Math.max(removed.length, added.length); k++) {
        const l = removed[k];
        const r = added[k];
        rows.push({ kind: l && r ? 'changed' : l ? 'removed' : 'added', left: l, right: r });
      }
      continue;
    }
    i++;
  }
  return rows;
}

function Split({ items, numbers, wrap }: { items: DiffItem[]; numbers: boolean; wrap: boolean }) {
  const rows = splitRows(items);
  const side = (which: 'left' | 'right') => (
    <div className="code-view-rows split-side">
      {rows.map((r, i) => {
        const it = r[which];
        const mark = it ? (which === 'left' ? (r.kind === 'removed' || r.kind === 'changed' ? '-' : ' ') : r.kind === 'added' || r.kind === 'changed' ? '+' : ' ') : '';
        const no = it ? (which === 'left' ? it.oldNumber : it.newNumber) : undefined;
        return (
          <div key={i} className={`diff-row ${r.kind === 'omitted' ? 'omitted' : it ? (mark === '-' ? 'removed' : mark === '+' ? 'added' : 'context') : 'blank'}`}>
            {numbers && <span className="code-no">{no ?? ''}</span>}
            <span className="diff-mark">{r.kind === 'omitted' ? '⋯' : mark}</span>
            {r.kind === 'omitted' ? <span className="diff-omitted">{r.label}</span> : <Line line={it?.line} wrap={wrap} />}
          </div>
        );
      })}
    </div>
  );
  const hasLeft = rows.some((r) => r.left || r.kind === 'omitted');
  const hasRight = rows.some((r) => r.right || r.kind === 'omitted');
  return (
    <div className="code-view-split">
      {hasLeft && side('left')}
      {hasRight && side('right')}
    </div>
  );
}

export function CodeView({
  mode = 'normal',
  code = '',
  oldCode = '',
  newCode = '',
  language,
  viewMode = 'unified',
  contextLines,
  showLineNumbers = true,
  wordWrap = false,
  className,
}: CodeViewProps) {
  const lines = useMemo(() => (mode === 'normal' ? codeLines(code, language) : []), [mode, code, language]);
  const items = useMemo(
    () => (mode === 'diff' ? foldDiff(diffItems(oldCode, newCode, language), contextLines) : []),
    [mode, oldCode, newCode, language, contextLines],
  );
  const cls = `code-viewer ${wordWrap ? 'wrap' : 'nowrap'} ${className ?? ''}`;
  if (mode === 'diff') {
    if (items.length === 0)
      return (
        <div className={cls} data-testid="code-view" data-mode="diff">
          <div className="code-view-empty">No differences to display.</div>
        </div>
      );
    return (
      <div className={cls} data-testid="code-view" data-mode="diff" data-view={viewMode}>
        {viewMode === 'split' ? <Split items={items} numbers={showLineNumbers} wrap={wordWrap} /> : <Unified items={items} numbers={showLineNumbers} wrap={wordWrap} />}
      </div>
    );
  }
  return (
    <div className={cls} data-testid="code-view" data-mode="normal">
      <div className="code-view-rows">
        {lines.map((l, i) => (
          <div key={i} className="code-row">
            {showLineNumbers && <span className="code-no">{i + 1}</span>}
            <Line line={l} wrap={wordWrap} />
          </div>
        ))}
      </div>
    </div>
  );
}
