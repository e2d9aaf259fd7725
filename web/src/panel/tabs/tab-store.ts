// The preview panel's tab list, one per window, in memory only. Any area of the page opens tabs
// through `usePanelTabs.getState()` (or the `useMultiTab` hook in a view):
//   newTab(tab)     add unless a tab with that id is open (does not activate)
//   updateTab(tab)  replace the tab with that id in place, or add it (does not activate)
//   switchTab(id)   show it
// The panel's collapsed flag is the shell's `useGlobalStore.isSidebarCollapsed`; adding a tab while
// it is collapsed expands it.
import { create } from 'zustand';
import { useGlobalStore } from '../../shell/stores/global-store';
import { createTerminalOutputTab, nextActiveAfterClose, type PanelTab } from './tab-model';

export interface MultiTabState {
  tabs: PanelTab[];
  activeTabId: string;
  fileTreeOpen: boolean;
  newTab(tab: PanelTab): PanelTab;
  updateTab(tab: PanelTab): PanelTab;
  switchTab(id: string): void;
  addTerminalOutputTab(terminalId: string, command?: string): void;
  removeTab(id: string): void;
  // Closing from the strip's close button: the neighbour rule of `nextActiveAfterClose`.
  closeTabFromStrip(id: string): void;
  closeAllTabs(): void;
  toggleSidebarCollapsed(value?: boolean): void;
  toggleFileTree(): void;
  openFileTree(): void;
  closeFileTree(): void;
  toggleConversationCollapsed(): void;
  getTabById(id: string): PanelTab | undefined;
  getActiveTab(): PanelTab | undefined;
}

const setCollapsed = (value: boolean) => useGlobalStore.getState().setIsSidebarCollapsed(value);
const expandIfCollapsed = () => {
  if (useGlobalStore.getState().isSidebarCollapsed) setCollapsed(false);
};

export const usePanelTabs = create<MultiTabState>((set, get) => ({
  tabs: [],
  activeTabId: '',
  fileTreeOpen: false,
  newTab: (tab) => {
    if (get().tabs.some((t) => t.id === tab.id)) return tab;
    set((s) => ({ tabs: [...s.tabs, tab] }));
    expandIfCollapsed();
    return tab;
  },
  updateTab: (tab) => {
    const at = get().tabs.findIndex((t) => t.id === tab.id);
    if (at >= 0) set((s) => ({ tabs: s.tabs.map((t, i) => (i === at ? tab : t)) }));
    else {
      set((s) => ({ tabs: [...s.tabs, tab] }));
      expandIfCollapsed();
    }
    return tab;
  },
  switchTab: (id) => set({ activeTabId: id }),
  addTerminalOutputTab: (terminalId, command) => {
    const id = `terminal-output-${terminalId}`;
    if (!get().tabs.some((t) => t.id === id)) get().newTab(createTerminalOutputTab(terminalId, command));
    get().switchTab(id);
  },
  removeTab: (id) => {
    const { tabs, activeTabId } = get();
    const rest = tabs.filter((t) => t.id !== id);
    if (rest.length === tabs.length) return;
    const active = activeTabId === id ? (rest[rest.length - 1]?.id ?? '') : activeTabId;
    set({ tabs: rest, activeTabId: active });
  },
  closeTabFromStrip: (id) => {
    const { tabs, activeTabId } = get();
    const next = nextActiveAfterClose(tabs, activeTabId, id);
    get().removeTab(id);
    // The chosen tab is shown on the next turn, after the removal has rendered.
    setTimeout(() => {
      if (next && get().tabs.some((t) => t.id === next)) get().switchTab(next);
    }, 0);
  },
  closeAllTabs: () => {
    set({ tabs: [], activeTabId: '' });
    if (!useGlobalStore.getState().isSidebarCollapsed) setCollapsed(true);
  },
  toggleSidebarCollapsed: (value) => setCollapsed(value ?? !useGlobalStore.getState().isSidebarCollapsed),
  toggleFileTree: () => {
    const open = !get().fileTreeOpen;
    if (open) expandIfCollapsed();
    set({ fileTreeOpen: open });
  },
  openFileTree: () => {
    expandIfCollapsed();
    set({ fileTreeOpen: true });
  },
  closeFileTree: () => set({ fileTreeOpen: false }),
  toggleConversationCollapsed: () => useGlobalStore.getState().toggleConversationCollapsed(),
  getTabById: (id) => get().tabs.find((t) => t.id === id),
  getActiveTab: () => get().tabs.find((t) => t.id === get().activeTabId),
}));

export const useMultiTab = usePanelTabs;

// Opens a tab (replacing one with the same id) and shows it.
export function showTab(tab: PanelTab, replace = false): void {
  const s = usePanelTabs.getState();
  if (replace) s.updateTab(tab);
  else s.newTab(tab);
  s.switchTab(tab.id);
}
