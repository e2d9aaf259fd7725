// External programs the project menu offers, detected once per menu through the scoped shell
// commands "which-command" (which) or "where-command" (where).
import { invoke } from '../native/bridge';
import { HostService, type OsKind } from '../native/host-service';
import { sleep } from './sleep';

export interface ExternalTool {
  name: string;
  command: string;
  args?: string[];
  // Opened through this native command with {path} instead of running `command`.
  nativeCommand?: string;
}

// The terminal emulators the desktop's "open_in_terminal" can start; the entry is offered when
// one of them is installed (detected through `command`, the first, and `alternatives`).
export const TERMINAL_EMULATORS = ['x-terminal-emulator', 'gnome-terminal', 'konsole', 'xfce4-terminal', 'tilix', 'terminator', 'xterm'];

export const EXTERNAL_TOOLS: ExternalTool[] = [
  { name: 'Open in VS Code', command: 'code' },
  ...TERMINAL_EMULATORS.map((command) => ({ name: 'Open in Terminal', command, nativeCommand: 'open_in_terminal' })),
];

interface ExecuteResult {
  code: number | null;
  stdout: string;
}


export async function isToolInstalled(tool: ExternalTool, os: OsKind, tries = 3, pauseMs = 1000): Promise<boolean> {
  const program = os === 'windows' ? 'where-command' : 'which-command';
  for (let attempt = 1; attempt <= tries; attempt++) {
    try {
      const r = await invoke<ExecuteResult>('plugin:shell|execute', { program, args: [tool.command] });
      if (r.code === 0 && r.stdout.trim() !== '') return true;
    } catch (error) {
      console.error(`Polling attempt ${attempt} failed:`, error);
    }
    if (attempt < tries) await sleep(pauseMs);
  }
  return false;
}

// One entry per name: the first installed tool of that name.
export async function detectTools(os: OsKind, tries = 3, pauseMs = 1000): Promise<ExternalTool[]> {
  const found = await Promise.all(EXTERNAL_TOOLS.map(async (t) => ((await isToolInstalled(t, os, tries, pauseMs)) ? t : null)));
  const seen = new Set<string>();
  return found.filter((t): t is ExternalTool => t !== null && !seen.has(t.name) && !!seen.add(t.name));
}

export async function openTool(tool: ExternalTool, workspace: string, os: OsKind): Promise<void> {
  if (tool.nativeCommand) {
    await invoke(tool.nativeCommand, { path: workspace });
    return;
  }
  if (os === 'windows') {
    const candidates = tool.command === 'code' ? ['code.cmd', 'code.exe', 'code'] : [tool.command];
    let last: unknown = new Error('Failed to find VS Code command');
    for (const program of candidates) {
      try {
        await invoke('plugin:shell|spawn', { program, args: [workspace], options: { cwd: workspace } });
        return;
      } catch (error) {
        last = error;
      }
    }
    throw last;
  }
  await HostService.execCommand(tool.command, [...(tool.args ?? []), workspace], workspace);
}
