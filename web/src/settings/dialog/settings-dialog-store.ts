// Whether the settings dialog is open and at which tab. It lives outside React so that any
// control (the chat header's settings button, the model selector, a sign-in widget) can open it.
import { create } from 'zustand';

export const DEFAULT_SETTINGS_TAB = 'Models';

interface SettingsDialogState {
  open: boolean;
  tab: string;
  // Bumped on every close, so that work started while the dialog was open can tell it closed.
  closedCount: number;
  openSettings: (tab?: string) => void;
  closeSettings: () => void;
  setTab: (tab: string) => void;
}

export const useSettingsDialogStore = create<SettingsDialogState>((set) => ({
  open: false,
  tab: DEFAULT_SETTINGS_TAB,
  closedCount: 0,
  openSettings: (tab) => set({ open: true, tab: tab || DEFAULT_SETTINGS_TAB }),
  closeSettings: () => set((s) => (s.open ? { open: false, closedCount: s.closedCount + 1 } : s)),
  setTab: (tab) => set({ tab }),
}));

export const openSettings = (tab?: string) => useSettingsDialogStore.getState().openSettings(tab);
export const closeSettings = () => useSettingsDialogStore.getState().closeSettings();
export const isSettingsOpen = () => useSettingsDialogStore.getState().open;
