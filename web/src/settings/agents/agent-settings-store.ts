// The agents' settings as the settings dialog and the permission flow see them: one manager per
// agent holds what its adapter last loaded or saved for one folder; a change of workspace makes
// the manager load again.
import { createPeristStore } from '../../shell/stores/persist';
import { useWorkerStore } from '../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { deepMerge, type JsonObject } from './deep-merge';
import { settingsAdapterFor, type SettingsFileAdapter } from './settings-adapters';

export class AgentSettingsManager {
  private folder: string | undefined;
  private settings: JsonObject | null = null;
  private loading: Promise<JsonObject> | null = null;

  constructor(readonly adapter: SettingsFileAdapter) {}

  load(folder?: string): Promise<JsonObject> {
    if (this.folder !== folder) {
      this.folder = folder;
      this.settings = null;
      this.loading = null;
    }
    if (this.settings) return Promise.resolve(this.settings);
    if (!this.loading) {
      const pending = this.adapter.load(folder).then((s) => {
        if (this.loading === pending) this.settings = s;
        return s;
      });
      pending.catch(() => {
        if (this.loading === pending) this.loading = null;
      });
      this.loading = pending;
    }
    return this.loading;
  }

  // Forgets what was loaded, so that the next load reads the files again.
  invalidate(): void {
    this.settings = null;
    this.loading = null;
  }

  // Saves only `changes` through the adapter; the manager keeps the merged view.
  async save(changes: JsonObject, folder?: string): Promise<JsonObject> {
    const base = await this.load(folder);
    const merged = deepMerge(base, changes);
    this.settings = merged;
    await this.adapter.save(changes, folder);
    return merged;
  }
}

const managers = new Map<string, AgentSettingsManager>();

export function settingsManagerFor(agentId: string): AgentSettingsManager | undefined {
  let manager = managers.get(agentId);
  if (!manager) {
    const adapter = settingsAdapterFor(agentId);
    if (!adapter) return undefined;
    manager = new AgentSettingsManager(adapter);
    managers.set(agentId, manager);
  }
  return manager;
}

export function resetSettingsManagersForTests(): void {
  managers.clear();
}

const currentFolder = () => useWorkspaceStore.getState().currentWorkspace || undefined;
const currentAgentId = () => {
  const s = useWorkerStore.getState();
  return s.workers.find((w) => w.id === s.currentWorkerId)?.agent?.id;
};

interface AgentSettingsState {
  loading: boolean;
  settings: JsonObject;
  loadSettings(): Promise<void>;
  // Merges `changes` into the settings and saves only those keys for the current worker's agent.
  updateSettings(changes: JsonObject): Promise<void>;
}

export const useAgentSettingsStore = createPeristStore<AgentSettingsState, { settings: JsonObject }>(
  'settings-storage',
  (set, get) => ({
    loading: true,
    settings: {},
    async loadSettings() {
      const agentId = currentAgentId();
      const manager = agentId ? settingsManagerFor(agentId) : undefined;
      // An agent without settings files has nothing to load (the dialog must not wait for it).
      if (!manager) {
        set({ loading: false });
        return;
      }
      set({ loading: true });
      try {
        const loaded = await manager.load(currentFolder());
        set({ settings: deepMerge(get().settings, loaded) });
      } catch (error) {
        console.error('[AgentSettings] Failed to load the settings:', error);
      } finally {
        set({ loading: false });
      }
    },
    async updateSettings(changes) {
      const agentId = currentAgentId();
      const manager = agentId ? settingsManagerFor(agentId) : undefined;
      set({ settings: deepMerge(get().settings, changes) });
      if (!manager) return;
      try {
        await manager.save(changes, currentFolder());
      } catch (error) {
        console.error('[AgentSettings] Failed to save the settings:', error);
      }
    },
  }),
  { partialize: (s) => ({ settings: s.settings }) },
);

// Adds one exact "allow always" rule to the agent's permissions (once); answers whether it was
// written. Only the list of the file the adapter writes grows by this rule; rules that come from
// the other settings files are not copied into it.
export async function saveAllowRule(agentId: string, rule: string, folder?: string): Promise<boolean> {
  const manager = settingsManagerFor(agentId);
  if (!manager || agentId === 'codex') return false;
  const saved = (await manager.adapter.readSaved(folder)) ?? {};
  const permissions = (saved.permissions as JsonObject | undefined) ?? {};
  const allow = Array.isArray(permissions.allow) ? (permissions.allow as unknown[]) : [];
  if (allow.includes(rule)) return false;
  await manager.adapter.save({ permissions: { allow: [...allow, rule] } }, folder);
  manager.invalidate();
  return true;
}
