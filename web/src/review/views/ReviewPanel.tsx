// The review tabs of the preview side: the multi-file review of a round and single-file diffs.
import { lazy, Suspense } from 'react';
import { X } from 'lucide-react';
import { useReviewTabs } from '../stores';
import { getLanguageFromPath } from '../../panel/preview/languages';
import './review.css';

// The diff views load with the first review tab, not with the page.
const MultiDiff = lazy(() => import('./MultiDiff').then((m) => ({ default: m.MultiDiff })));
const CodeView = lazy(() => import('../../panel/preview/CodeView').then((m) => ({ default: m.CodeView })));

export function ReviewPanel() {
  const { tabs, activeId, close } = useReviewTabs();
  const active = tabs.find((t) => t.id === activeId);
  if (tabs.length === 0) return null;
  return (
    <div className="review-panel" data-testid="review-panel">
      <div className="review-tabs" role="tablist">
        {tabs.map((t) => (
          <div key={t.id} className={t.id === activeId ? 'review-tab active' : 'review-tab'} data-testid="review-tab" data-tab-id={t.id} data-tab-type={t.type}>
            <button role="tab" aria-selected={t.id === activeId} onClick={() => useReviewTabs.setState({ activeId: t.id })} title={t.title}>
              {t.title.length > 40 ? `${t.title.slice(0, 40)}…` : t.title}
            </button>
            <button className="link-button" aria-label="Close tab" onClick={() => close(t.id)}>
              <X size={12} />
            </button>
          </div>
        ))}
      </div>
      <div className="review-tab-body">
        <Suspense fallback={null}>
        {active?.type === 'multi-diff' && <MultiDiff key={active.id} diffs={active.diffs} messageId={active.messageId} sessionId={active.sessionId} />}
        {active?.type === 'file' && active.diffs[0] && (
          <div className="diff-body" data-testid="diff-body" data-mode="unified">
            <CodeView mode="diff" oldCode={active.diffs[0].oldText} newCode={active.diffs[0].newText} language={getLanguageFromPath(active.diffs[0].filePath)} contextLines={2} />
          </div>
        )}
        </Suspense>
      </div>
    </div>
  );
}
