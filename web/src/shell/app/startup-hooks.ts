// Where the areas that come later (MCP servers, command files, updates, accounts, usage reports)
// plug their parts of the start-up and of the deep-link dispatch. Each hook is optional; an area
// that is not there yet is simply skipped.
import type { McpServers } from '../presets/preload-service';
import type { McpServerRow } from '../../chat/composer/mention-sources';

export interface StartupHooks {
  // Chain A, in order around the shell's own steps.
  importMcpFromClaude?: () => Promise<void>;
  loadMcpServerPort?: () => Promise<void>;
  loadMcpConfig?: () => Promise<void>;
  loadCommandFiles?: () => Promise<void>;
  initializeAutoCheck?: () => void | Promise<void>;
  // The MCP servers a new session gets.
  sessionMcpServers?: () => McpServers[string][];
  // The MCP servers the mention picker offers: reloads the configuration, then gives the rows
  // and every change of them (a probe's result) until the answered function is called.
  watchMentionMcpServers?: (onRows: (rows: McpServerRow[]) => void) => () => void;
  // Chains B and C.
  initializeAccounts?: () => Promise<void>;
  initializeApiKeys?: () => Promise<void>;
  // Deep links: each answers true when the user is now signed in.
  handleKorbCallback?: (token: string, state: string | null) => Promise<boolean>;
  handleTessorCallback?: (authCode: string, state: string | null) => Promise<boolean>;
  handleApiKeyLink?: (url: string) => Promise<void>;
  // Usage events.
  // Sends a usage report; settles once it went out (or failed, which it logs itself).
  track?: (event: string, region: string, type: string, detail?: Record<string, string>) => Promise<void>;
}

export const startupHooks: StartupHooks = {};

export function registerStartupHooks(hooks: Partial<StartupHooks>): void {
  Object.assign(startupHooks, hooks);
}
