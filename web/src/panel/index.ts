// The preview panel: registers its tab container as the workspace frame's preview side and its
// page-wide reactions (tab openers, terminal output gathering) in the page host.
import { registerWorkspaceSlots } from '../shell/workspace/slots';
import { onWorkerRemoved } from '../shell/workspace/frame-account';
import { removeFileTreeStateForWorker } from './filetree/file-tree-store';
import { MultiTabContainer } from './MultiTabContainer';
import { PanelHost } from './PanelHost';
import { TerminalButton } from './TerminalButton';
import { MultiDiffTab, routeReviewTabs } from './review-tabs';
import { registerTabView } from './registry';
import { TabType } from './tabs/tab-model';

export function registerPanel(): void {
  registerTabView(TabType.MULTI_DIFF, MultiDiffTab);
  routeReviewTabs();
  registerWorkspaceSlots({ PreviewPanel: MultiTabContainer, PageHost: PanelHost, TitleBarButtons: TerminalButton });
  // A deleted worker's file tree goes with it.
  onWorkerRemoved(removeFileTreeStateForWorker);
}

export { registerTabView, registerFileTreeSection, type TabViewProps, type FileTreeSection } from './registry';
export { usePanelTabs, useMultiTab, showTab } from './tabs/tab-store';
export { TabType, type PanelTab, type TabToolCall } from './tabs/tab-model';
export { newTerminalTab } from './reactions';
export { useFileTreeStore } from './filetree/file-tree-store';
