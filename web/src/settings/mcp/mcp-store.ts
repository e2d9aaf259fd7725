// useMcpStore: the MCP server catalogue of the settings, its rows and switches, the entries new
// sessions get, and the switches passed on to the running session.
//
// The catalogue is kept in local storage ("mcp-config", "mcp-enabled-states",
// "mcp-deleted-preload"). Header and environment values are secrets: the stored configuration
// holds them as empty texts and the values live in the vault, under one record per value. A value
// found in the clear in local storage (an older build's) is taken and moved to the vault at the
// next save. When the vault cannot be opened the values are dropped, never written in the clear.
import { create } from 'zustand';
import { invoke } from '../../shell/native/bridge';
import { AgentService } from '../../shell/native/agent-service';
import { HostService } from '../../shell/native/host-service';
import { openVault } from '../../shell/native/vault';
import { PreloadService, type McpServers } from '../../shell/presets/preload-service';
import { fillServerTemplate } from '../templates/template-settings';
import { useWorkerStore } from '../../shell/stores/worker-store';
import {
  buildRows,
  DEFAULT_MCP_PORT,
  effectiveType,
  emptyConfigSet,
  holdsPlaceholder,
  projectKey,
  readStoredConfigSet,
  serverConfigProblem,
  sessionEntry,
  sessionServers,
  type McpConfigSet,
  type McpServerConfig,
  type McpServerEntry,
  type McpServerMap,
  type McpServerState,
  type McpSource,
  type SkippedEntry,
} from './mcp-config';

export const MCP_CONFIG_KEY = 'mcp-config';
export const MCP_ENABLED_KEY = 'mcp-enabled-states';
export const MCP_DELETED_KEY = 'mcp-deleted-preload';

type SecretKind = 'headers' | 'env';

// The vault record of one header or environment value. The catalogue's own servers use the
// short form that the data migrations write too.
export function mcpSecretRecord(source: McpSource, projectPath: string | undefined, server: string, kind: SecretKind, key: string): string {
  if (source === 'mcp' && !projectPath) return `${MCP_CONFIG_KEY}/${server}/${kind}/${key}`;
  return `${MCP_CONFIG_KEY}/${source}/${projectPath ?? ''}/${server}/${kind}/${key}`;
}

interface ServerRef {
  source: McpSource;
  projectPath?: string;
  name: string;
  config: McpServerConfig;
}

function eachServer(config: McpConfigSet, visit: (ref: ServerRef) => void): void {
  const walk = (source: McpSource, servers: McpServerMap, projectPath?: string) => {
    for (const [name, cfg] of Object.entries(servers)) visit({ source, projectPath, name, config: cfg });
  };
  walk('mcp', config.mcp.mcpServers);
  walk('claudeclimcp', config.claudeclimcp.mcpServers);
  for (const [p, s] of Object.entries(config.claudeclimcp.projects)) walk('claudeclimcp', s, p);
  walk('geminiclimcp', config.geminiclimcp.mcpServers);
  for (const [p, s] of Object.entries(config.geminiclimcp.projects)) walk('geminiclimcp', s, p);
}

// The stored form (values emptied) and the secrets it leaves out.
export function splitSecrets(config: McpConfigSet): { stored: McpConfigSet; secrets: Record<string, string> } {
  const stored = structuredClone(config);
  const secrets: Record<string, string> = {};
  eachServer(stored, ({ source, projectPath, name, config: cfg }) => {
    for (const kind of ['headers', 'env'] as const) {
      const map = cfg[kind];
      if (!map) continue;
      for (const key of Object.keys(map)) {
        secrets[mcpSecretRecord(source, projectPath, name, kind, key)] = map[key] ?? '';
        map[key] = '';
      }
    }
  });
  return { stored, secrets };
}

async function joinSecrets(config: McpConfigSet): Promise<McpConfigSet> {
  const wanted: { map: Record<string, string>; key: string; record: string }[] = [];
  eachServer(config, ({ source, projectPath, name, config: cfg }) => {
    for (const kind of ['headers', 'env'] as const) {
      const map = cfg[kind];
      if (!map) continue;
      for (const key of Object.keys(map))
        if (map[key] === '') wanted.push({ map, key, record: mcpSecretRecord(source, projectPath, name, kind, key) });
    }
  });
  if (wanted.length === 0) return config;
  try {
    const vault = await openVault();
    for (const w of wanted) w.map[w.key] = (await vault.get(w.record)) ?? '';
  } catch (error) {
    console.warn('[McpStore] The vault is not available; MCP header and environment values stay empty:', error);
  }
  return config;
}

let savingSecrets: Promise<void> = Promise.resolve();

function writeSecrets(secrets: Record<string, string>): void {
  if (Object.keys(secrets).length === 0) return;
  savingSecrets = savingSecrets
    .then(async () => {
      const vault = await openVault();
      for (const [record, value] of Object.entries(secrets)) await vault.set(record, value);
      await vault.save();
    })
    .catch((error) => console.warn('[McpStore] The vault is not available; MCP secrets are not kept:', error));
}

// The port of the built-in MCP endpoint: asked once per page, 8765 when unknown.
let cachedPort: number | undefined;
let portRequest: Promise<number> | undefined;

export function getMcpServerPort(): Promise<number> {
  if (cachedPort !== undefined) return Promise.resolve(cachedPort);
  portRequest ??= invoke<number>('get_mcp_server_port')
    .then((port) => (cachedPort = typeof port === 'number' && port > 0 ? port : DEFAULT_MCP_PORT))
    .catch((error) => {
      console.warn('[MCP Store] 无法获取 MCP Server 端口，使用默认端口 8765:', error);
      return (cachedPort = DEFAULT_MCP_PORT);
    })
    .finally(() => (portRequest = undefined));
  return portRequest;
}

// The endpoint's own entry for a session (it carries the run's Authorization header); asked
// together with the port at start-up. Until it is known, sessions get the plain entry.
let cachedBuiltin: McpServerEntry | undefined;

export async function loadBuiltinMcpServer(): Promise<void> {
  try {
    const entry = await invoke<McpServerEntry | null>('get_builtin_mcp_server');
    if (entry && typeof entry === 'object' && 'url' in entry) cachedBuiltin = entry;
  } catch (error) {
    console.warn('[McpStore] Failed to get the built-in MCP server entry:', error);
  }
}

export function resetMcpPortForTests(): void {
  cachedPort = undefined;
  portRequest = undefined;
  cachedBuiltin = undefined;
}

export interface McpTestResult {
  success: boolean;
  error?: string;
  tools?: unknown[];
  response_time: number;
}

const activeSessionId = (): string | undefined => {
  const s = useWorkerStore.getState();
  return s.workers.find((w) => w.id === s.currentWorkerId)?.session?.id;
};

export class McpTester {
  static async testMcpConnectivity(config: McpServerConfig): Promise<McpTestResult> {
    const start = performance.now();
    const elapsed = () => Math.round(performance.now() - start);
    const fail = (error: string): McpTestResult => ({ success: false, error, response_time: elapsed() });
    const type = effectiveType(config);
    if (holdsPlaceholder(config)) return fail('Replace the placeholder key in the configuration first.');
    if (type === 'stdio') return config.command ? { success: true, response_time: elapsed() } : fail('stdio 类型服务器缺少 command 配置');
    if (type === 'http' || type === 'sse') {
      if (!config.url) return fail('HTTP/SSE 服务器缺少 URL 配置');
      try {
        const reply = await invoke<Partial<McpTestResult>>('test_mcp_http_server', {
          config: { url: config.url, headers: config.headers, server_type: type, session_id: activeSessionId() ?? crypto.randomUUID() },
        });
        return {
          success: Boolean(reply?.success),
          ...(reply?.error ? { error: reply.error } : {}),
          ...(reply?.tools ? { tools: reply.tools } : {}),
          response_time: typeof reply?.response_time === 'number' ? reply.response_time : elapsed(),
        };
      } catch (error) {
        const message = typeof error === 'string' ? error : (error as Error)?.message;
        return fail(message || 'Unknown error');
      }
    }
    return fail(`不支持的 MCP 服务器类型: ${config.type}`);
  }
}

interface McpState {
  config: McpConfigSet;
  servers: McpServerState[];
  enabledStates: Record<string, boolean>;
  deletedPreloadMcpServers: string[];
  // Entries of the stored configuration that the last load left out, as no server can be made of
  // them; the list view names them. The next save writes the configuration without them.
  skippedEntries: SkippedEntry[];
  currentSessionId?: string;
  loadConfig: () => Promise<void>;
  saveConfig: () => void;
  addMcpServer: (name: string, config: McpServerConfig) => void;
  updateMcpServer: (name: string, config: McpServerConfig) => void;
  deleteMcpServer: (name: string) => void;
  addClaudeCliMcpServer: (name: string, config: McpServerConfig, projectPath?: string) => void;
  updateClaudeCliMcpServer: (name: string, config: McpServerConfig, projectPath?: string) => void;
  updateGeminiCliMcpServer: (name: string, config: McpServerConfig, projectPath?: string) => void;
  deleteClaudeCliMcpServer: (name: string, projectPath?: string) => void;
  deleteGeminiCliMcpServer: (name: string, projectPath?: string) => void;
  toggleServer: (id: string, on: boolean) => Promise<void>;
  setRow: (id: string, patch: Partial<McpServerState>) => void;
  getEnabledMcpServersForSession: () => McpServerEntry[];
  checkAllServerStatus: () => Promise<void>;
  mergePreloadedMcpServers: () => void;
  setCurrentSessionId: (id: string | undefined) => void;
  syncMcpServersToSession: (action: 'add' | 'remove', names: string[]) => Promise<boolean>;
}

export const CHECK_DELAY_MS = 100;

export const useMcpStore = create<McpState>((set, get) => {
  const rebuild = (config: McpConfigSet, keep: boolean) =>
    set({ config, servers: buildRows(config, get().enabledStates, keep ? get().servers : undefined) });
  const markChanged = (id: string) => set({ servers: get().servers.map((r) => (r.id === id ? { ...r, changed: true } : r)) });
  const cloned = () => structuredClone(get().config);

  const setCli = (source: 'claudeclimcp' | 'geminiclimcp', name: string, cfg: McpServerConfig, projectPath: string | undefined, requireProject: boolean) => {
    const config = cloned();
    const key = projectKey(projectPath);
    if (key) {
      const project = config[source].projects[key];
      if (!project && requireProject) return false;
      config[source].projects[key] = { ...(project ?? {}), [name]: cfg };
    } else config[source].mcpServers[name] = cfg;
    rebuild(config, true);
    return true;
  };
  const updateCli = (source: 'claudeclimcp' | 'geminiclimcp', name: string, cfg: McpServerConfig, projectPath?: string) => {
    if (!setCli(source, name, cfg, projectPath, true)) return;
    markChanged(rowIdOf(source, name, projectPath));
    get().saveConfig();
  };
  const deleteCli = (source: 'claudeclimcp' | 'geminiclimcp', name: string, projectPath?: string) => {
    const config = cloned();
    const key = projectKey(projectPath);
    if (key) {
      const project = config[source].projects[key];
      if (project) {
        delete project[name];
        if (Object.keys(project).length === 0) delete config[source].projects[key];
      }
    } else delete config[source].mcpServers[name];
    rebuild(config, false);
    get().saveConfig();
  };

  return {
    config: emptyConfigSet(),
    servers: [],
    enabledStates: {},
    deletedPreloadMcpServers: [],
    skippedEntries: [],
    currentSessionId: undefined,

    async loadConfig() {
      await savingSecrets;
      let enabledStates: Record<string, boolean> = {};
      let deleted: string[] = [];
      try {
        const t = window.localStorage.getItem(MCP_ENABLED_KEY);
        if (t) enabledStates = JSON.parse(t) as Record<string, boolean>;
      } catch (error) {
        console.error('Failed to parse MCP enabled states:', error);
      }
      try {
        const t = window.localStorage.getItem(MCP_DELETED_KEY);
        if (t) deleted = JSON.parse(t) as string[];
      } catch (error) {
        console.error('Failed to parse deleted preload MCP servers:', error);
      }
      const text = window.localStorage.getItem(MCP_CONFIG_KEY);
      if (text !== null) {
        let parsed: McpConfigSet;
        let skipped: SkippedEntry[];
        try {
          ({ config: parsed, skipped } = readStoredConfigSet(JSON.parse(text)));
        } catch (error) {
          console.error('Failed to parse MCP config:', error);
          return;
        }
        for (const e of skipped)
          console.warn(`[McpStore] Skipped the stored MCP server ${e.name} (${e.source}${e.projectPath ? `, ${e.projectPath}` : ''}): ${e.problem}`);
        const config = await joinSecrets(parsed);
        set({ config, enabledStates, deletedPreloadMcpServers: deleted, skippedEntries: skipped, servers: buildRows(config, enabledStates) });
      }
      setTimeout(() => {
        if (get().servers.some((r) => r.enabled)) void get().checkAllServerStatus();
      }, CHECK_DELAY_MS);
    },

    saveConfig() {
      const { stored, secrets } = splitSecrets(get().config);
      window.localStorage.setItem(MCP_CONFIG_KEY, JSON.stringify(stored));
      window.localStorage.setItem(MCP_ENABLED_KEY, JSON.stringify(get().enabledStates));
      window.localStorage.setItem(MCP_DELETED_KEY, JSON.stringify(get().deletedPreloadMcpServers));
      writeSecrets(secrets);
    },

    addMcpServer(name, cfg) {
      const config = cloned();
      config.mcp.mcpServers[name] = cfg;
      rebuild(config, true);
      get().saveConfig();
      setTimeout(() => void get().checkAllServerStatus(), CHECK_DELAY_MS);
    },

    updateMcpServer(name, cfg) {
      const config = cloned();
      config.mcp.mcpServers[name] = cfg;
      rebuild(config, true);
      markChanged(rowIdOf('mcp', name));
      get().saveConfig();
    },

    deleteMcpServer(name) {
      const config = cloned();
      delete config.mcp.mcpServers[name];
      const presets = PreloadService.getPreloadConfig().mcpServers;
      if (name in presets && !get().deletedPreloadMcpServers.includes(name))
        set({ deletedPreloadMcpServers: [...get().deletedPreloadMcpServers, name] });
      rebuild(config, false);
      get().saveConfig();
    },

    addClaudeCliMcpServer(name, cfg, projectPath) {
      setCli('claudeclimcp', name, cfg, projectPath, false);
      get().saveConfig();
    },
    updateClaudeCliMcpServer: (name, cfg, projectPath) => updateCli('claudeclimcp', name, cfg, projectPath),
    updateGeminiCliMcpServer: (name, cfg, projectPath) => updateCli('geminiclimcp', name, cfg, projectPath),
    deleteClaudeCliMcpServer: (name, projectPath) => deleteCli('claudeclimcp', name, projectPath),
    deleteGeminiCliMcpServer: (name, projectPath) => deleteCli('geminiclimcp', name, projectPath),

    async toggleServer(id, on) {
      set({
        enabledStates: { ...get().enabledStates, [id]: on },
        servers: get().servers.map((r) =>
          r.id !== id ? r : on ? { ...r, enabled: true } : { ...r, enabled: false, status: 'disconnected', error: undefined },
        ),
      });
      get().saveConfig();
      const row = get().servers.find((r) => r.id === id);
      if (row?.name && get().currentSessionId) {
        const ok = await get().syncMcpServersToSession(on ? 'add' : 'remove', [row.name]);
        if (!ok) console.warn(`[McpStore] The running session did not take the switch of ${row.name}`);
      }
    },

    setRow(id, patch) {
      set({ servers: get().servers.map((r) => (r.id === id ? { ...r, ...patch } : r)) });
    },

    getEnabledMcpServersForSession() {
      if (cachedPort === undefined)
        getMcpServerPort().catch((error) => console.warn('[McpStore] Failed to get the MCP server port:', error));
      return sessionServers(get().config, get().enabledStates, cachedPort ?? DEFAULT_MCP_PORT, cachedBuiltin);
    },

    async checkAllServerStatus() {
      const due = get().servers.filter((r) => r.enabled && r.changed);
      await Promise.all(
        due.map(async (row) => {
          const result = await McpTester.testMcpConnectivity(row.config);
          get().setRow(row.id, result.success ? { status: 'connected', error: undefined, changed: false } : { status: 'error', error: result.error, changed: false });
        }),
      );
    },

    mergePreloadedMcpServers() {
      if (PreloadService.isTypeInitialized('mcp')) return;
      const config = cloned();
      const own = config.mcp.mcpServers;
      // The preset servers that are neither deleted nor present join with the build's settings.
      for (const [name, entry] of Object.entries(PreloadService.mergeMcpServers(own as unknown as McpServers, get().deletedPreloadMcpServers)))
        if (!(name in own)) own[name] = fillServerTemplate(entry as McpServerConfig);
      rebuild(config, true);
      PreloadService.setTypeInitialized('mcp');
      get().saveConfig();
    },

    setCurrentSessionId: (currentSessionId) => set({ currentSessionId }),

    async syncMcpServersToSession(action, names) {
      const sessionId = get().currentSessionId;
      if (!sessionId || names.length === 0) return false;
      const servers = get()
        .servers.filter((r) => names.includes(r.name))
        .map((r) => sessionEntry(r.name, r.config))
        .filter((e): e is McpServerEntry => e !== undefined);
      try {
        const reply = await AgentService.updateSessionMcpServers({ sessionId, action, servers });
        return Boolean(reply?.success);
      } catch (error) {
        console.error('[McpStore] Failed to update the session MCP servers:', error);
        return false;
      }
    },
  };
});

function rowIdOf(source: McpSource, name: string, projectPath?: string): string {
  const key = projectKey(projectPath);
  return key ? `${source}-${key}-${name}` : `${source}-${name}`;
}

// Claude Code's own servers, imported once into the catalogue's Claude section.
export async function importMcpFromClaude(): Promise<void> {
  try {
    const home = await HostService.getHomeDir();
    const path = `${home.replace(/[\\/]+$/, '')}/.claude.json`;
    if (!(await HostService.fileExists(path))) return;
    const data = JSON.parse(await HostService.readFileContent(path)) as { mcpServers?: Record<string, Record<string, unknown>> };
    let added = 0;
    for (const [name, server] of Object.entries(data.mcpServers ?? {})) {
      if (!server || typeof server !== 'object') continue;
      const kept: Record<string, unknown> = {};
      for (const key of ['type', 'url', 'command', 'args', 'env', 'headers']) if (key in server) kept[key] = server[key];
      const problem = serverConfigProblem(kept);
      if (problem) {
        console.warn(`[McpInitializer] Skipped the MCP server ${name} of Claude Code: ${problem}`);
        continue;
      }
      useMcpStore.getState().addClaudeCliMcpServer(name, kept as McpServerConfig);
      added++;
    }
    if (added > 0) useMcpStore.getState().saveConfig();
  } catch (error) {
    console.error('[McpInitializer] Failed to import the MCP servers of Claude Code:', error);
  }
}
