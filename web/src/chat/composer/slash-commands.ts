// Slash commands offered while the composer's text begins one (Claude Code workers only).
export interface SlashCommand {
  name: string;
  description: string;
  argumentHint?: string;
  prompt?: string;
}

export const BUILT_IN_COMMANDS: SlashCommand[] = [
  { name: '/init', description: 'Initialize a new CLAUDE.md file with codebase documentation' },
];

export function matchingCommands(text: string, commands: SlashCommand[] = BUILT_IN_COMMANDS): SlashCommand[] {
  if (!text) return [];
  return commands.filter((c) => c.name.startsWith(text));
}

// The text with the command in place of the "/…" typed before the caret, and the caret after it.
export function takeCommand(text: string, caret: number, command: SlashCommand): { text: string; caret: number } {
  const start = text.lastIndexOf('/', Math.max(0, caret - 1));
  const from = start < 0 ? caret : start;
  const next = text.slice(0, from) + command.name + text.slice(caret);
  return { text: next, caret: from + command.name.length };
}
