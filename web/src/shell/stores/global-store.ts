// Page-wide layout flags; not persisted. `isHydrated` turns true once the first persisted store
// has loaded its entry, which start-up waits for.
import { create } from 'zustand';

export interface GlobalState {
  isInitialized: boolean;
  isHydrated: boolean;
  isSidebarCollapsed: boolean;
  isConversationCollapsed: boolean;
  currentWorkspace?: string;
  toolCallStepsLoading: boolean;
  sidebarWidth?: number;
  setIsInitialized: (value: boolean) => void;
  setIsHydrated: (value: boolean) => void;
  setIsSidebarCollapsed: (value: boolean) => void;
  setIsConversationCollapsed: (value: boolean) => void;
  setCurrentWorkspace: (value: string | undefined) => void;
  setToolCallStepsLoading: (value: boolean) => void;
  setSidebarWidth: (value: number | undefined) => void;
  toggleSidebarCollapsed: () => void;
  toggleConversationCollapsed: () => void;
}

export const useGlobalStore = create<GlobalState>()((set) => ({
  isInitialized: false,
  isHydrated: false,
  // The preview side starts hidden.
  isSidebarCollapsed: true,
  isConversationCollapsed: false,
  currentWorkspace: undefined,
  toolCallStepsLoading: false,
  sidebarWidth: undefined,
  setIsInitialized: (isInitialized) => set({ isInitialized }),
  setIsHydrated: (isHydrated) => set({ isHydrated }),
  setIsSidebarCollapsed: (isSidebarCollapsed) => set({ isSidebarCollapsed }),
  setIsConversationCollapsed: (isConversationCollapsed) => set({ isConversationCollapsed }),
  setCurrentWorkspace: (currentWorkspace) => set({ currentWorkspace }),
  setToolCallStepsLoading: (toolCallStepsLoading) => set({ toolCallStepsLoading }),
  setSidebarWidth: (sidebarWidth) => set({ sidebarWidth }),
  toggleSidebarCollapsed: () => set((s) => ({ isSidebarCollapsed: !s.isSidebarCollapsed })),
  toggleConversationCollapsed: () => set((s) => ({ isConversationCollapsed: !s.isConversationCollapsed })),
}));
