// The MCP server catalogue as data: configurations, their effective types, the rows of the list,
// the entries a session receives, and the reading of the form's JSON text.
import { normalizeProjectPath } from '../../shell/stores/paths';

export type McpType = 'stdio' | 'http' | 'sse';

export interface McpServerConfig {
  type?: string;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  url?: string;
  headers?: Record<string, string>;
}

export type McpServerMap = Record<string, McpServerConfig>;

export interface McpSection {
  mcpServers: McpServerMap;
  projects?: Record<string, McpServerMap>;
}

export interface McpConfigSet {
  mcp: { mcpServers: McpServerMap };
  claudeclimcp: { mcpServers: McpServerMap; projects: Record<string, McpServerMap> };
  geminiclimcp: { mcpServers: McpServerMap; projects: Record<string, McpServerMap> };
}

export type McpSource = keyof McpConfigSet;
export type McpStatus = 'connected' | 'connecting' | 'error' | 'disconnected' | 'unknown';

export interface McpServerState {
  id: string;
  name: string;
  config: McpServerConfig;
  enabled: boolean;
  changed: boolean;
  status: McpStatus;
  error?: string;
  source: McpSource;
  projectPath?: string;
}

export type McpServerEntry =
  | { name: string; command: string; args: string[]; env: { name: string; value: string }[] }
  | { name: string; type: 'http' | 'sse'; url: string; headers: { name: string; value: string }[] };

export const BUILTIN_MCP_NAME = 'quarn_internal_tool';
export const DEFAULT_MCP_PORT = 8765;

export const emptyConfigSet = (): McpConfigSet => ({
  mcp: { mcpServers: {} },
  claudeclimcp: { mcpServers: {}, projects: {} },
  geminiclimcp: { mcpServers: {}, projects: {} },
});

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// Why a value cannot be a server's configuration (saving it, handing it to a session or writing
// its secrets would fail), or nothing when it can. Absent and null fields are left out.
export function serverConfigProblem(value: unknown): string | undefined {
  if (!isObject(value)) return 'its configuration must be an object, such as {"command": "npx", "args": ["-y", "my-server"]}';
  for (const key of ['type', 'command', 'url'])
    if (value[key] != null && typeof value[key] !== 'string') return `"${key}" must be a text`;
  const args = value.args;
  if (args != null && !(Array.isArray(args) && args.every((a) => typeof a === 'string'))) return '"args" must be a list of texts';
  for (const key of ['env', 'headers']) {
    const map = value[key];
    if (map != null && !(isObject(map) && Object.values(map).every((v) => typeof v === 'string')))
      return `"${key}" must be an object whose values are texts`;
  }
  return undefined;
}

// An entry of a stored configuration that is not a server's configuration, left out on reading.
export interface SkippedEntry {
  source: McpSource;
  name: string;
  projectPath?: string;
  problem: string;
}

// A stored configuration with every section and map present. Entries that cannot be a server's
// configuration are left out and listed in `skipped`: kept, they made every save, and every new
// session that was given them, fail.
export function readStoredConfigSet(value: unknown): { config: McpConfigSet; skipped: SkippedEntry[] } {
  const v = (isObject(value) ? value : {}) as { [K in McpSource]?: { mcpServers?: unknown; projects?: unknown } };
  const skipped: SkippedEntry[] = [];
  const section = (x: unknown) => (isObject(x) ? x : {});
  const servers = (source: McpSource, map: unknown, projectPath?: string): McpServerMap => {
    const out: McpServerMap = {};
    for (const [name, cfg] of Object.entries(section(map))) {
      const problem = serverConfigProblem(cfg);
      if (problem) skipped.push({ source, name, ...(projectPath ? { projectPath } : {}), problem });
      else out[name] = cfg as McpServerConfig;
    }
    return out;
  };
  const projects = (source: McpSource, map: unknown): Record<string, McpServerMap> => {
    const out: Record<string, McpServerMap> = {};
    for (const [path, list] of Object.entries(section(map))) {
      const kept = servers(source, list, path);
      if (Object.keys(kept).length > 0) out[path] = kept;
    }
    return out;
  };
  const config: McpConfigSet = {
    mcp: { mcpServers: servers('mcp', section(v.mcp).mcpServers) },
    claudeclimcp: { mcpServers: servers('claudeclimcp', section(v.claudeclimcp).mcpServers), projects: projects('claudeclimcp', section(v.claudeclimcp).projects) },
    geminiclimcp: { mcpServers: servers('geminiclimcp', section(v.geminiclimcp).mcpServers), projects: projects('geminiclimcp', section(v.geminiclimcp).projects) },
  };
  return { config, skipped };
}

export function effectiveType(config: McpServerConfig): McpType | undefined {
  if (config.type === 'stdio' || config.type === 'http' || config.type === 'sse') return config.type;
  if (config.command) return 'stdio';
  if (config.url) return /sse/i.test(config.url) ? 'sse' : 'http';
  return undefined;
}

export function rowId(source: McpSource, name: string, projectPath?: string): string {
  return projectPath ? `${source}-${projectPath}-${name}` : `${source}-${name}`;
}

// Every server of the configuration as a row, in list order. With `previous` the rows keep their
// state (status, error, whether a check is due); without, every row starts unchecked.
export function buildRows(
  config: McpConfigSet,
  enabledStates: Record<string, boolean>,
  previous?: McpServerState[],
): McpServerState[] {
  const before = new Map((previous ?? []).map((r) => [r.id, r]));
  const rows: McpServerState[] = [];
  const add = (source: McpSource, servers: McpServerMap, projectPath?: string) => {
    for (const [name, cfg] of Object.entries(servers)) {
      const id = rowId(source, name, projectPath);
      const prev = before.get(id);
      rows.push({
        id,
        name,
        config: cfg,
        enabled: enabledStates[id] ?? prev?.enabled ?? false,
        changed: prev ? prev.changed : true,
        status: prev?.status ?? 'disconnected',
        ...(prev?.error !== undefined ? { error: prev.error } : {}),
        source,
        ...(projectPath ? { projectPath } : {}),
      });
    }
  };
  add('mcp', config.mcp.mcpServers);
  add('claudeclimcp', config.claudeclimcp.mcpServers);
  for (const [p, servers] of Object.entries(config.claudeclimcp.projects)) add('claudeclimcp', servers, p);
  add('geminiclimcp', config.geminiclimcp.mcpServers);
  for (const [p, servers] of Object.entries(config.geminiclimcp.projects)) add('geminiclimcp', servers, p);
  return rows;
}

export const projectKey = (path?: string) => (path ? normalizeProjectPath(path) : undefined);

// Texts the presets hold in place of the user's own keys; a server still holding one is neither
// given to a session nor probed.
const PLACEHOLDER = /your[_-](api[_-]?key|token)/i;
export function holdsPlaceholder(config: McpServerConfig): boolean {
  const values = [...Object.values(config.headers ?? {}), ...Object.values(config.env ?? {})];
  return values.some((v) => typeof v === 'string' && PLACEHOLDER.test(v));
}

const pairs = (m?: Record<string, string>) => Object.entries(m ?? {}).map(([name, value]) => ({ name, value: String(value) }));

// The entry a session gets for one server, or nothing (with a logged warning).
export function sessionEntry(name: string, config: McpServerConfig): McpServerEntry | undefined {
  const type = effectiveType(config) ?? config.type;
  if (holdsPlaceholder(config)) {
    console.warn(`[McpStore] MCP server ${name} still holds a placeholder key; not passed on`);
    return undefined;
  }
  if (type === 'stdio') {
    if (!config.command) {
      console.warn(`[McpStore] Stdio MCP server ${name} missing command`);
      return undefined;
    }
    return { name, command: config.command, args: config.args ?? [], env: pairs(config.env) };
  }
  if (type === 'http' || type === 'sse') {
    if (!config.url) {
      console.warn(`[McpStore] ${type} MCP server ${name} missing url`);
      return undefined;
    }
    return { name, type, url: config.url, headers: pairs(config.headers) };
  }
  console.warn(`[McpStore] Unsupported MCP server type: ${type} for server: ${name}`);
  return undefined;
}

export const builtinEntry = (port: number): McpServerEntry => ({
  name: BUILTIN_MCP_NAME,
  type: 'http',
  url: `http://127.0.0.1:${port}/mcp`,
  headers: [],
});

// What a new session receives: the built-in endpoint first, then the enabled servers of the
// application's own catalogue in their order.
export function sessionServers(
  config: McpConfigSet,
  enabledStates: Record<string, boolean>,
  port: number,
  builtin: McpServerEntry = builtinEntry(port),
): McpServerEntry[] {
  const out: McpServerEntry[] = [];
  for (const [name, cfg] of Object.entries(config.mcp.mcpServers)) {
    if (!enabledStates[rowId('mcp', name)]) continue;
    const entry = sessionEntry(name, cfg);
    if (entry) out.push(entry);
  }
  if (!out.some((e) => e.name === BUILTIN_MCP_NAME)) out.unshift(builtin);
  return out;
}

// Row order of the list: enabled maker presets, other enabled rows, disabled maker presets, the
// rest; ties by lower-cased name.
const MAKER_PRESETS = ['vorlind', 'korb-mcp-server', 'pellory'];
export function sortRows(rows: McpServerState[]): McpServerState[] {
  const preset = (r: McpServerState) => MAKER_PRESETS.indexOf(r.name.toLowerCase());
  const rank = (r: McpServerState) => (r.enabled ? 0 : 2) + (preset(r) >= 0 ? 0 : 1);
  return rows.slice().sort((a, b) => {
    const d = rank(a) - rank(b);
    if (d !== 0) return d;
    const pa = preset(a);
    const pb = preset(b);
    if (pa >= 0 && pb >= 0) return pa - pb;
    return a.name.toLowerCase().localeCompare(b.name.toLowerCase());
  });
}

export function shortError(error: string): string {
  const table: [string, string][] = [
    ['Auth required', 'Authentication required'],
    ['403 Forbidden', 'Access forbidden'],
    ['401 Unauthorized', 'Unauthorized access'],
    ['HTTP status client error', 'Connection failed'],
    ['Transport error', 'Transport error'],
    ['MCP 协议错误', 'MCP protocol error'],
  ];
  for (const [needle, text] of table) if (error.includes(needle)) return text;
  return error.length > 50 ? `${error.slice(0, 50)}...` : error;
}

export const FORM_EXAMPLE = {
  'my-mcp-server': {
    type: 'sse',
    url: 'https://example.com/mcp/sse',
    headers: { Authorization: 'Bearer ${API_KEY}', 'Content-Type': 'application/json' },
  },
};

const isServerShaped = (v: Record<string, unknown>) => 'type' in v || 'command' in v || 'url' in v;

// The name the form takes from its text: the one key of a name-keyed object.
export function formNameOf(text: string): string | undefined {
  try {
    const v = JSON.parse(text) as unknown;
    if (isObject(v) && !isServerShaped(v) && Object.keys(v).length === 1) return Object.keys(v)[0];
  } catch {
    // not JSON yet
  }
  return undefined;
}

// Reads the form's text (empty stands for the example) into one named server; throws an Error
// with the message the user sees.
export function parseServerForm(text: string, formName: string): { name: string; config: McpServerConfig } {
  const { name, config } = readServerForm(text, formName);
  const problem = serverConfigProblem(config);
  if (problem) throw new Error(`Server "${name}": ${problem}.`);
  return { name, config: config as McpServerConfig };
}

function readServerForm(text: string, formName: string): { name: string; config: unknown } {
  const value = JSON.parse(text.trim() ? text : JSON.stringify(FORM_EXAMPLE)) as unknown;
  if (isObject(value) && isObject(value.mcpServers)) {
    const first = Object.entries(value.mcpServers)[0];
    if (!first) throw new Error('No MCP servers found in configuration');
    return { name: first[0], config: first[1] };
  }
  if (isObject(value) && !isServerShaped(value)) {
    const keys = Object.keys(value);
    if (keys.length === 0) throw new Error('No MCP servers found in configuration');
    if (keys.length > 1) throw new Error('Multiple servers found. Please provide only one server configuration.');
    return { name: keys[0], config: value[keys[0]] };
  }
  if (isObject(value) && 'type' in value && ('command' in value || 'url' in value)) {
    if (!formName.trim()) throw new Error('Server name is required. Please provide a name for the server.');
    return { name: formName.trim(), config: value };
  }
  throw new Error(
    'Invalid MCP configuration format. Expected one of:\n1. Complete format: {"mcpServers": {"serverName": {...}}}\n2. Direct server format: {"serverName": {...}}\n3. Simple config format: {"type": "stdio", "command": "npx", ...}',
  );
}
