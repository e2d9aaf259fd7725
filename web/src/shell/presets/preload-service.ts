// PreloadService: the presets read once from the UI's own assets under "/assets/configure" (the
// preset MCP servers and the preset command file), kept in local storage for the stores that
// merge them.
import { HostService } from '../native/host-service';

export const PRELOAD_CONFIG_KEY = 'tarvel-preload-config';
export const INITIALIZED_KEY = 'tarvel-initialized';
const ASSET_FOLDER = '/assets/configure';
const PRESET_COMMAND_FILES = ['commit.md'];

export type McpServers = Record<string, Record<string, unknown>>;

export interface PresetCommand {
  name: string;
  [key: string]: unknown;
}

export interface PreloadConfig {
  agents: { name: string; [key: string]: unknown }[];
  commands: PresetCommand[];
  mcpServers: McpServers;
}

export type PresetType = 'mcp' | 'commands';

// Parses a command file's text; answers nothing when it is not one. The command-file area
// supplies the real parser.
export type CommandFileParse = (text: string, path: string) => PresetCommand | null | undefined;

let commandFileParser: CommandFileParse | null = null;

export function setCommandFileParser(parse: CommandFileParse | null): void {
  commandFileParser = parse;
}

const empty = (): PreloadConfig => ({ agents: [], commands: [], mcpServers: {} });

function readJson<T>(key: string): T | null {
  const text = window.localStorage.getItem(key);
  if (text === null) return null;
  return JSON.parse(text) as T;
}

async function loadMcpServers(config: PreloadConfig): Promise<void> {
  try {
    const response = await fetch(`${ASSET_FOLDER}/mcp.json`);
    if (!response.ok) {
      console.error('❌ [PreloadService] Failed to load MCP config, status:', response.status);
      return;
    }
    const data = (await response.json()) as { mcpServers?: unknown };
    if (data && typeof data.mcpServers === 'object' && data.mcpServers !== null && !Array.isArray(data.mcpServers))
      config.mcpServers = data.mcpServers as McpServers;
    else console.error('❌ [PreloadService] Invalid MCP data structure, missing mcpServers property');
  } catch (error) {
    console.error('❌ [PreloadService] Failed to load MCP configuration:', error);
  }
}

async function loadCommands(config: PreloadConfig): Promise<void> {
  try {
    const home = (await HostService.getHomeDir()).replace(/[\\/]+$/, '');
    const sep = HostService.getOsSync() === 'windows' ? '\\' : '/';
    const folder = `${home}${sep}.claude${sep}commands`;
    if (!(await HostService.fileExists(folder))) await HostService.createDirectory(folder);
    for (const name of PRESET_COMMAND_FILES) {
      try {
        const response = await fetch(`${ASSET_FOLDER}/commands/${name}`);
        if (!response.ok) {
          console.error('❌ [PreloadService] Failed to load command file:', name, 'status:', response.status);
          continue;
        }
        const text = await response.text();
        const target = `${folder}${sep}${name}`;
        const command = commandFileParser ? commandFileParser(text, target) : null;
        if (!command) {
          console.error('❌ [PreloadService] Failed to parse command file:', name);
          continue;
        }
        if (!(await HostService.fileExists(target))) await HostService.writeFileContent(target, text);
        config.commands.push(command);
      } catch (error) {
        console.error(`❌ [PreloadService] Failed to load command file ${name}:`, error);
      }
    }
  } catch (error) {
    console.error('❌ [PreloadService] Failed to load command files:', error);
  }
}

export class PreloadService {
  static isPreloaded(): boolean {
    return window.localStorage.getItem(PRELOAD_CONFIG_KEY) !== null;
  }

  static async preload(): Promise<PreloadConfig> {
    try {
      const stored = readJson<PreloadConfig>(PRELOAD_CONFIG_KEY);
      if (stored) return stored;
      const config = empty();
      await loadMcpServers(config);
      await loadCommands(config);
      window.localStorage.setItem(PRELOAD_CONFIG_KEY, JSON.stringify(config));
      return config;
    } catch (error) {
      console.error('Preload failed:', error);
      throw error;
    }
  }

  static getPreloadConfig(): PreloadConfig {
    try {
      return { ...empty(), ...(readJson<PreloadConfig>(PRELOAD_CONFIG_KEY) ?? {}) };
    } catch {
      return empty();
    }
  }

  static clearPreloadConfig(): void {
    window.localStorage.removeItem(PRELOAD_CONFIG_KEY);
  }

  static isTypeInitialized(type: PresetType): boolean {
    try {
      return readJson<Record<string, boolean>>(INITIALIZED_KEY)?.[type] === true;
    } catch {
      return false;
    }
  }

  static setTypeInitialized(type: PresetType): void {
    let flags: Record<string, boolean> = {};
    try {
      flags = readJson<Record<string, boolean>>(INITIALIZED_KEY) ?? {};
    } catch {
      // a damaged record starts over
    }
    window.localStorage.setItem(INITIALIZED_KEY, JSON.stringify({ ...flags, [type]: true }));
  }

  // The given servers plus every preset server that is neither deleted nor already present.
  static mergeMcpServers(servers: McpServers, deleted: string[] = []): McpServers {
    const out: McpServers = { ...servers };
    for (const [name, entry] of Object.entries(PreloadService.getPreloadConfig().mcpServers))
      if (!deleted.includes(name) && !(name in out)) out[name] = entry;
    return out;
  }

  static mergeAgents<T extends { name: string }>(list: T[]): T[] {
    return appendByName(list, PreloadService.getPreloadConfig().agents as unknown as T[]);
  }

  static mergeCommands<T extends { name: string }>(list: T[]): T[] {
    return appendByName(list, PreloadService.getPreloadConfig().commands as unknown as T[]);
  }
}

function appendByName<T extends { name: string }>(list: T[], presets: T[]): T[] {
  const names = new Set(list.map((e) => e.name));
  return [...list, ...presets.filter((p) => !names.has(p.name))];
}
