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
