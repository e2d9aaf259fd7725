// The history pane of the commit view: the graph rows of useGitStore, drawn by HistoryList.
import { useEffect, useRef } from 'react';
import { useGitStore } from '../git-store';
import { HistoryList } from './history-list';

export function CommitGraph() {
  const graph = useGitStore((s) => s.graph);
  const isLoading = useGitStore((s) => s.isLoading);
  const isLoadingMore = useGitStore((s) => s.isLoadingMore);
  const error = useGitStore((s) => s.error);
  const selected = useGitStore((s) => s.selectedCommit);
  const scroller = useRef<HTMLDivElement>(null);
  const list = useRef<HistoryList | null>(null);
  const rows = graph?.rows ?? [];
  const empty = rows.length === 0;
  const showList = !error && !empty;

  useEffect(() => {
    const el = scroller.current;
    if (!showList || !el) return;
    const l = new HistoryList(el, {
      onSelect: (hash) => useGitStore.getState().setSelectedCommit(hash),
      onNearEnd: () => void useGitStore.getState().fetchMoreCommits(),
    });
    list.current = l;
    const g = useGitStore.getState();
    l.setSelected(g.selectedCommit);
    l.setRows(g.graph?.rows ?? [], g.graph?.hasMore ?? false, g.isLoadingMore);
    return () => {
      l.dispose();
      list.current = null;
    };
  }, [showList]);

  useEffect(() => {
    list.current?.setRows(graph?.rows ?? [], graph?.hasMore ?? false, isLoadingMore);
  }, [graph, isLoadingMore]);

  useEffect(() => {
    list.current?.setSelected(selected);
  }, [selected]);

  if (error)
    return (
      <div className="git-pane-state" data-testid="git-history-error">
        <div>Error loading commits</div>
        <div className="git-error-text">{error}</div>
      </div>
    );
  if (empty)
    return (
      <div className="git-pane-state" data-testid="git-history-empty">
        {isLoading ? 'Loading commits...' : 'No commits yet'}
      </div>
    );
  return (
    <div className="git-history">
      <div className="git-history-scroll" ref={scroller} data-testid="git-history" />
      {isLoadingMore && <div className="git-history-more">Loading more...</div>}
    </div>
  );
}
