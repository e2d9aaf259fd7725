// The program's windows as the pages know them (label and the project shown as title); read by
// the application menu's window list.
import { createPeristStore } from './persist';

export interface WindowRecord {
  label: string;
  title?: string;
}

interface WindowsState {
  windows: WindowRecord[];
  updateWindow: (record: WindowRecord) => void;
  clearWindows: () => void;
}

export const useWindowsStore = createPeristStore<WindowsState>('windows-storage', (set) => ({
  windows: [],
  updateWindow: (record) =>
    set((s) => {
      const i = s.windows.findIndex((w) => w.label === record.label);
      if (i < 0) return { windows: [...s.windows, record] };
      const windows = s.windows.slice();
      windows[i] = { ...windows[i], ...record };
      return { windows };
    }),
  clearWindows: () => set({ windows: [] }),
}), { partialize: (s) => ({ windows: s.windows }) });
