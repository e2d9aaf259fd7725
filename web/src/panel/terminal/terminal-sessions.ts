// The integrated terminals behind the terminal tabs. A session (an xterm.js view and the shell's
// pseudo terminal) belongs to its tab, not to the React view showing it: hiding the preview panel
// unmounts the views, and the shell must keep running. A view attaches the session's element into
// its box; the session ends when its tab is closed (`endTerminalSession`).
import { Terminal, type ITerminalOptions } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { PtyService } from '../../shell/native/pty-service';
import type { UnlistenFn } from '../../shell/native/bridge';
import { OutputFlow } from './output-flow';
import { lightenFloodWork } from './xterm-flood';

export const TERMINAL_OPTIONS: ITerminalOptions = {
  theme: {
    background: '#0a0a0a',
    foreground: '#d4d4d4',
    cursor: '#ffffff',
    cursorAccent: '#000000',
    black: '#000000',
    red: '#cd3131',
    green: '#0dbc79',
    yellow: '#e5e510',
    blue: '#2472c8',
    magenta: '#bc3fbc',
    cyan: '#11a8cd',
    white: '#e5e5e5',
    brightBlack: '#666666',
    brightRed: '#f14c4c',
    brightGreen: '#23d18b',
    brightYellow: '#f5f543',
    brightBlue: '#3b8eea',
    brightMagenta: '#d670d6',
    brightCyan: '#29b8db',
    brightWhite: '#e5e5e5',
  },
  cursorBlink: true,
  cursorInactiveStyle: 'block',
  fontSize: 14,
  fontFamily: 'ui-monospace, SFMono-Regular, "SF Mono", Monaco, Consolas, "Liberation Mono", "Courier New", monospace',
  scrollback: 100,
  tabStopWidth: 4,
  macOptionIsMeta: false,
  macOptionClickForcesSelection: false,
};

export interface TerminalSession {
  terminalId: string;
  term: Terminal;
  fit: FitAddon;
  opened: boolean;
  started: boolean;
  unlisten?: UnlistenFn;
  listening: Promise<void>;
  ended: boolean;
}

const sessions = new Map<string, TerminalSession>();

// The session of `terminalId`, made on first use: output of "pty-output-<id>" goes into the view,
// keystrokes and size changes go to the shell.
export function ensureTerminalSession(terminalId: string): TerminalSession {
  const known = sessions.get(terminalId);
  if (known) return known;
  const term = new Terminal(TERMINAL_OPTIONS);
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.loadAddon(new WebLinksAddon());
  const s: TerminalSession = { terminalId, term, fit, opened: false, started: false, ended: false, listening: Promise.resolve() };
  sessions.set(terminalId, s);
  // Output goes into the view in slices; what it has parsed is acknowledged, so the shell is held
  // back while the view is far behind.
  let flow: OutputFlow | undefined;
  const onOutput = (text: string) => {
    if (s.ended) return;
    flow ??= new OutputFlow(
      (slice, parsed) => term.write(slice, parsed),
      (chars) => {
        if (!s.ended) void PtyService.ackOutput({ terminalId, chars });
      },
    );
    flow.push(text);
  };
  s.listening = PtyService.listen({ terminalId, handler: ({ payload }) => typeof payload === 'string' && onOutput(payload) }).then(
    (fn) => {
      if (s.ended) fn?.();
      else s.unlisten = fn;
    },
  );
  term.onData((data) => void PtyService.write({ terminalId, data }));
  term.onResize(({ cols, rows }) => {
    if (s.started) void PtyService.resize({ terminalId, rows, cols });
  });
  return s;
}

// Puts the session's view into `box` (opening it there the first time) and fits it.
export function attachTerminal(s: TerminalSession, box: HTMLElement): void {
  if (!s.opened) {
    s.term.open(box);
    // Bulk output must not cost the view per line what it can do per frame.
    lightenFloodWork(s.term);
    s.opened = true;
  } else if (s.term.element && s.term.element.parentElement !== box) {
    box.appendChild(s.term.element);
  }
  fitTerminal(s);
}

export function fitTerminal(s: TerminalSession): void {
  if (!s.opened || s.ended) return;
  try {
    s.fit.fit();
  } catch {
    // a box without a size yet
  }
}

// Opens the shell in `cwd` once per session, at the view's size, then types `command` into it.
export async function startShell(s: TerminalSession, cwd: string, command?: string): Promise<void> {
  if (s.started || s.ended) return;
  s.started = true;
  // The shell's first output (its prompt) must find the listener in place.
  await s.listening;
  if (s.ended) return;
  await PtyService.create({ terminalId: s.terminalId, cwd, cols: s.term.cols || 80, rows: s.term.rows || 24 });
  if (command) await PtyService.write({ terminalId: s.terminalId, data: `${command}\n` });
}

export function endTerminalSession(terminalId: string): void {
  const s = sessions.get(terminalId);
  if (!s) return;
  sessions.delete(terminalId);
  s.ended = true;
  s.unlisten?.();
  if (s.started) void PtyService.close({ terminalId });
  s.term.dispose();
}
