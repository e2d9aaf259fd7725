// The session and streaming flag of whichever chat panel changed them last, for areas outside
// the chat (history list, connectivity checks).
import { create } from 'zustand';
import type { SessionRecord } from '../../shell/stores/worker-store';

interface SessionState {
  activeSession?: SessionRecord;
  isStreaming: boolean;
  setActiveSession: (s: SessionRecord | undefined) => void;
  setIsStreaming: (v: boolean) => void;
}

export const useSessionStore = create<SessionState>()((set) => ({
  activeSession: undefined,
  isStreaming: false,
  setActiveSession: (activeSession) => set({ activeSession }),
  setIsStreaming: (isStreaming) => set({ isStreaming }),
}));
