// The file-tree column beside the tab strip: "Files" and any section registered beside it.
import { PanelLeftClose } from 'lucide-react';
import { fileTreeSections } from '../registry';
import { usePanelTabs } from '../tabs/tab-store';
import { useFileTreeStore } from './file-tree-store';
import { FilesTab, useFileTreeInit } from './FilesTab';
import { useTreeRefreshOnRound } from './tree-tracking';

export function FileTreePanel() {
  // The column keeps the tree loaded and reloads it after each round, whichever view it shows.
  useFileTreeInit();
  useTreeRefreshOnRound();
  const active = useFileTreeStore((s) => s.panelActiveTab);
  const sections = fileTreeSections();
  const shown = sections.find((s) => s.id === active);
  return (
    <aside className="file-tree-panel" data-testid="file-tree-panel">
      <div className="file-tree-head">
        <button className="icon-button" title="Hide File Tree" aria-label="Hide File Tree" onClick={() => usePanelTabs.getState().closeFileTree()}>
          <PanelLeftClose size={14} />
        </button>
        {sections.length > 0 && (
          <div className="segmented" role="tablist">
            <button role="tab" aria-selected={!shown} onClick={() => useFileTreeStore.getState().setPanelActiveTab('files')}>
              Files
            </button>
            {sections.map((s) => (
              <button key={s.id} role="tab" aria-selected={shown?.id === s.id} onClick={() => useFileTreeStore.getState().setPanelActiveTab(s.id)}>
                {s.label}
              </button>
            ))}
          </div>
        )}
      </div>
      {shown ? <shown.Component /> : <FilesTab />}
    </aside>
  );
}
