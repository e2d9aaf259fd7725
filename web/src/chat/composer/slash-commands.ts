// Slash commands offered while the composer's text begins one (Claude Code workers only).
import type { MentionItem } from './prompt-blocks';
export interface SlashCommand {
  name: string;
  description: string;
  argumentHint?: string;
  prompt?: string;
}

export const BUILT_IN_COMMANDS: SlashCommand[] = [
  { name: '/init', description: 'Initialize a new CLAUDE.md file with codebase documentation' },
];

// The commands offered: the built-in ones, then the command files that have a name and a prompt
// and whose name is not a built-in one (a file named like one would be listed twice).
export function slashCommands(
  files: readonly { name: string; prompt: string; description?: string; argumentHint?: string }[],
): SlashCommand[] {
  const builtIn = new Set(BUILT_IN_COMMANDS.map((c) => c.name));
  const own = files
    .filter((f) => f.name && f.prompt && !builtIn.has(f.name))
    .map((f) => ({ name: f.name, description: f.description ?? f.prompt, argumentHint: f.argumentHint, prompt: f.prompt }));
  return [...BUILT_IN_COMMANDS, ...own];
}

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

// The mention that carries a taken command's argument hint into the prompt (none without a hint).
export function commandHintMention(command: SlashCommand, now: number = Date.now()): MentionItem | null {
  if (!command.argumentHint) return null;
  return { id: `command-${command.name}-${now}`, label: command.argumentHint, type: 'command', commandHint: command.argumentHint };
}
