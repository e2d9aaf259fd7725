// A terminal tab's view: the tab's shell session, attached into this box and fitted to it.
import { useEffect, useRef } from 'react';
import '@xterm/xterm/css/xterm.css';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { attachTerminal, ensureTerminalSession, fitTerminal, startShell } from './terminal-sessions';

export function PtyTerminal({ terminalId, command, active = true }: { terminalId: string; command?: string; active?: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const workspace = useWorkspaceStore((s) => s.currentWorkspace);

  useEffect(() => {
    const el = box.current;
    if (!el || !terminalId) return;
    const s = ensureTerminalSession(terminalId);
    attachTerminal(s, el);
    if (workspace) void startShell(s, workspace, command);
    const observer = new ResizeObserver(() => fitTerminal(s));
    observer.observe(el);
    return () => observer.disconnect();
  }, [terminalId, command, workspace]);

  useEffect(() => {
    if (!active) return;
    const s = ensureTerminalSession(terminalId);
    fitTerminal(s);
    s.term.focus();
  }, [active, terminalId]);

  return <div className="pty-terminal" ref={box} data-testid="pty-terminal" data-terminal-id={terminalId} />;
}
