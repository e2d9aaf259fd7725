// The output of the terminals an agent runs, as the desktop program relays it ("terminal-output"
// and "terminal-exit"). The page listens from start-up on, so a tab opened after a command ended
// still shows what it printed. A chunk either continues the text or, when the terminal's text
// changed other than by growing (a redraw, a cleared screen), is the whole new text: the sender
// marks such a chunk with `replace`.
import { create } from 'zustand';
import { listen, type UnlistenFn } from '../../shell/native/bridge';

export interface TerminalOutputEntry {
  output: string;
  isRunning: boolean;
  exitCode: number | null;
  signal: string | null;
}

export const EMPTY_TERMINAL_OUTPUT: TerminalOutputEntry = { output: '', isRunning: true, exitCode: null, signal: null };

export interface TerminalOutputPayload {
  terminalId: string;
  chunk: string;
  isIncremental: boolean;
  replace?: boolean;
}

export interface TerminalExitPayload {
  terminalId: string;
  exitCode?: number | null;
  signal?: string | null;
}

interface TerminalOutputState {
  terminals: Record<string, TerminalOutputEntry>;
  getTerminal(id: string): TerminalOutputEntry;
  updateTerminal(id: string, fields: Partial<TerminalOutputEntry>): void;
  appendOutput(id: string, chunk: string, isRunning: boolean): void;
  replaceOutput(id: string, text: string, isRunning: boolean): void;
  setExitInfo(id: string, exitCode: number | null, signal: string | null): void;
  clearTerminal(id: string): void;
}

export const useTerminalOutputStore = create<TerminalOutputState>((set, get) => {
  const merge = (id: string, fields: Partial<TerminalOutputEntry>) =>
    set((s) => ({ terminals: { ...s.terminals, [id]: { ...(s.terminals[id] ?? EMPTY_TERMINAL_OUTPUT), ...fields } } }));
  return {
    terminals: {},
    getTerminal: (id) => get().terminals[id] ?? EMPTY_TERMINAL_OUTPUT,
    updateTerminal: merge,
    appendOutput: (id, chunk, isRunning) => merge(id, { output: get().getTerminal(id).output + chunk, isRunning }),
    replaceOutput: (id, text, isRunning) => merge(id, { output: text, isRunning }),
    setExitInfo: (id, exitCode, signal) => merge(id, { exitCode, signal, isRunning: false }),
    clearTerminal: (id) =>
      set((s) => {
        const next = { ...s.terminals };
        delete next[id];
        return { terminals: next };
      }),
  };
});

export function applyTerminalOutput(p: TerminalOutputPayload): void {
  if (!p || typeof p.terminalId !== 'string' || typeof p.chunk !== 'string') return;
  const store = useTerminalOutputStore.getState();
  if (p.replace) store.replaceOutput(p.terminalId, p.chunk, !!p.isIncremental);
  else store.appendOutput(p.terminalId, p.chunk, !!p.isIncremental);
}

export function applyTerminalExit(p: TerminalExitPayload): void {
  if (!p || typeof p.terminalId !== 'string') return;
  useTerminalOutputStore.getState().setExitInfo(p.terminalId, p.exitCode ?? null, p.signal ?? null);
}

// Subscribes the store to the native events; answers the unsubscribe.
export async function listenTerminalOutput(): Promise<UnlistenFn> {
  try {
    const fns = await Promise.all([
      listen<TerminalOutputPayload>('terminal-output', ({ payload }) => applyTerminalOutput(payload)),
      listen<TerminalExitPayload>('terminal-exit', ({ payload }) => applyTerminalExit(payload)),
    ]);
    return () => fns.forEach((f) => f());
  } catch (error) {
    console.error('[useTerminalOutput] ✗ Failed to setup listeners:', error);
    return () => {};
  }
}

export function useTerminalOutput(terminalId: string | undefined) {
  const entry = useTerminalOutputStore((s) => (terminalId ? s.terminals[terminalId] : undefined)) ?? EMPTY_TERMINAL_OUTPUT;
  return { ...entry, clearOutput: () => terminalId && useTerminalOutputStore.getState().clearTerminal(terminalId) };
}
