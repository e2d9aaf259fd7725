// The agents' own settings files, read and written for the settings store and the "allow always"
// answers. Each adapter works on a folder: the workspace, else the home folder.
//
// Saving writes only the keys that were changed: the file on disk is read again, the changes are
// merged into it and every other key (Claude Code's "env" among them) is written back as it was.
// A file that exists but does not parse is left alone rather than replaced.
import { HostService } from '../../shell/native/host-service';
import type { AgentSettingsAdapter } from '../../shell/agents/agents';
import { deepMerge, isPlainObject, type JsonObject } from './deep-merge';

const trim = (p: string) => p.replace(/[\\/]+$/, '');
const sep = () => (HostService.getOsSync() === 'windows' ? '\\' : '/');

async function folderOrHome(folder?: string): Promise<string> {
  return trim(folder || (await HostService.getHomeDir()));
}

// The parsed file; null when missing or empty. A file that does not parse is an error.
async function readObject(path: string): Promise<JsonObject | null> {
  if (!(await HostService.fileExists(path))) return null;
  const text = await HostService.readFileContent(path);
  if (!text.trim()) return null;
  const value: unknown = JSON.parse(text);
  if (!isPlainObject(value)) throw new Error(`${path} does not hold a JSON object`);
  return value;
}

async function readOrSkip(path: string): Promise<JsonObject | null> {
  try {
    return await readObject(path);
  } catch (error) {
    console.warn('[AgentSettings] Skipping unreadable settings file', path, error);
    return null;
  }
}

async function mergeIntoFile(dir: string, file: string, changes: JsonObject): Promise<void> {
  const path = `${dir}${sep()}${file}`;
  const current = await readObject(path);
  if (!(await HostService.fileExists(dir))) await HostService.createDirectory(dir);
  await HostService.writeFileContent(path, `${JSON.stringify(deepMerge(current, changes), null, 2)}\n`);
}

// An adapter that can also read back the one file its save writes (null when none).
export interface SettingsFileAdapter extends AgentSettingsAdapter {
  readSaved(folder?: string): Promise<JsonObject | null>;
}

export const claudeCodeSettingsAdapter: SettingsFileAdapter = {
  async load(folder) {
    const home = trim(await HostService.getHomeDir());
    const dir = await folderOrHome(folder);
    const s = sep();
    const layers = await Promise.all([
      readOrSkip(`${home}${s}.claude${s}settings.json`),
      readOrSkip(`${dir}${s}.claude${s}settings.json`),
      readOrSkip(`${dir}${s}.claude${s}settings.local.json`),
    ]);
    const merged = deepMerge(...layers);
    delete merged.env;
    return merged;
  },
  async save(changes, folder) {
    const dir = await folderOrHome(folder);
    await mergeIntoFile(`${dir}${sep()}.claude`, 'settings.local.json', changes);
  },
  async readSaved(folder) {
    const dir = await folderOrHome(folder);
    return readObject(`${dir}${sep()}.claude${sep()}settings.local.json`);
  },
};

export const geminiSettingsAdapter: SettingsFileAdapter = {
  async load() {
    return {};
  },
  async save(changes, folder) {
    const dir = await folderOrHome(folder);
    const picked: JsonObject = {};
    for (const key of ['model', 'permissions']) if (key in changes) picked[key] = changes[key];
    if (Object.keys(picked).length === 0) return;
    await mergeIntoFile(`${dir}${sep()}.gemini`, 'settings.json', picked);
  },
  async readSaved(folder) {
    const dir = await folderOrHome(folder);
    return readObject(`${dir}${sep()}.gemini${sep()}settings.json`);
  },
};

export const codexSettingsAdapter: SettingsFileAdapter = {
  async load() {
    return {};
  },
  async save() {},
  async readSaved() {
    return null;
  },
};

const ADAPTERS: Record<string, SettingsFileAdapter> = {
  'claude-code': claudeCodeSettingsAdapter,
  'gemini-cli': geminiSettingsAdapter,
  codex: codexSettingsAdapter,
};

export function settingsAdapterFor(agentId: string): SettingsFileAdapter | undefined {
  return ADAPTERS[agentId];
}
