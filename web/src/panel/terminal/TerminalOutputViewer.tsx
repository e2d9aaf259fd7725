// A terminal-output tab: read-only text of a terminal that an agent runs.
import { useEffect, useRef } from 'react';
import { useTerminalOutput } from './terminal-output-store';

export function TerminalOutputViewer({ terminalId, command, className }: { terminalId: string; command?: string; className?: string }) {
  const { output, isRunning } = useTerminalOutput(terminalId);
  const pre = useRef<HTMLPreElement>(null);
  useEffect(() => {
    const el = pre.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [output]);
  return (
    <div className={`terminal-output-viewer ${className ?? ''}`} data-testid="terminal-output-viewer" data-terminal-id={terminalId}>
      <pre ref={pre}>
        {command && <div className="terminal-output-command">{`> ${command}`}</div>}
        {output || (isRunning ? 'Waiting for output...' : 'No output')}
      </pre>
    </div>
  );
}
