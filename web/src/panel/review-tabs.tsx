// The edit review's tabs open in this panel: a round's multi-file diff as a "multi-diff" tab, one
// file's change as a file tab showing the diff.
import { lazy, Suspense } from 'react';
import { setReviewTabSink, type ReviewTab } from '../review/stores';
import type { TabViewProps } from './registry';
import { TabType, type PanelTab } from './tabs/tab-model';
import { showTab } from './tabs/tab-store';

export function reviewTabToPanelTab(tab: ReviewTab): PanelTab {
  if (tab.type === 'multi-diff')
    return { id: tab.id, type: TabType.MULTI_DIFF, title: tab.title, diffs: tab.diffs, messageId: tab.messageId, sessionId: tab.sessionId };
  const file = tab.diffs[0];
  return {
    id: tab.id,
    type: TabType.FILE,
    title: tab.title,
    toolCall: {
      toolCallId: `review-${tab.id}`,
      kind: 'edit',
      title: tab.title,
      filePath: file?.filePath,
      status: 'completed',
      content: file ? [{ type: 'diff', oldText: file.oldText, newText: file.newText, path: file.filePath }] : [],
      rawInput: file ? { abs_path: file.filePath, path: file.filePath } : {},
    },
  };
}

// The diff view loads with the first diff tab, not with the page.
const MultiDiff = lazy(() => import('../review/views/MultiDiff').then((m) => ({ default: m.MultiDiff })));

export function MultiDiffTab({ tab }: TabViewProps) {
  return (
    <Suspense fallback={null}>
      <MultiDiff diffs={tab.diffs ?? []} messageId={tab.messageId} sessionId={tab.sessionId} />
    </Suspense>
  );
}

export function routeReviewTabs(): void {
  setReviewTabSink((tab) => showTab(reviewTabToPanelTab(tab), true));
}
