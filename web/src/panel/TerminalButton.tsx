// The title bar's "Terminal" button: every press opens a new terminal tab.
import { SquareTerminal } from 'lucide-react';
import { newTerminalTab } from './reactions';

export function TerminalButton() {
  return (
    <button className="icon-button" title="Terminal" aria-label="Terminal" data-testid="open-terminal" onClick={() => newTerminalTab()}>
      <SquareTerminal size={15} />
    </button>
  );
}
