// Data migrations: bring the UI data that older builds stored to the current layout. The version
// the last run reached is kept in local storage; a failed migration leaves it unchanged, so the
// run repeats at the next start.
import { appConfig } from '../../config/app-config';
import { openVault, type Vault } from '../native/vault';
import { INITIALIZED_KEY, PRELOAD_CONFIG_KEY } from './preload-service';

export const APP_VERSION_KEY = 'tarvel-app-version';
export const CURRENT_DATA_VERSION = '0.9.1';
export const MCP_CONFIG_KEY = 'mcp-config';

// Vault record of an MCP server's header value, which the MCP store joins back into the server.
export const mcpHeaderRecord = (server: string, header: string) => `${MCP_CONFIG_KEY}/${server}/headers/${header}`;

export interface MigrationContext {
  vault: () => Promise<Vault>;
}

export interface DataMigration {
  version: string;
  migrate: (context: MigrationContext) => Promise<void> | void;
}

// Numeric comparison part by part; a missing part counts as 0.
export function compareVersions(a: string, b: string): number {
  const pa = a.split('.').map((n) => Number(n) || 0);
  const pb = b.split('.').map((n) => Number(n) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

async function addPellory(context: MigrationContext): Promise<void> {
  const text = window.localStorage.getItem(MCP_CONFIG_KEY);
  if (text === null) return;
  try {
    const config = JSON.parse(text) as { mcp?: { mcpServers?: Record<string, unknown> } };
    config.mcp ??= {};
    config.mcp.mcpServers ??= {};
    if ('pellory' in config.mcp.mcpServers) return;
    // The authorisation is a key: it is kept in the vault, and the stored entry names the header
    // with an empty value.
    const authorization = appConfig.pelloryMcpAuthorization;
    if (authorization) {
      try {
        const vault = await context.vault();
        await vault.set(mcpHeaderRecord('pellory', 'Authorization'), authorization);
        await vault.save();
      } catch (error) {
        console.warn('⚠️ [Migration] The vault is not available; the pellory authorisation is not kept:', error);
      }
    }
    config.mcp.mcpServers.pellory = {
      type: 'http',
      url: `${appConfig.tessorPlatformApi}/api/mcp/pellory/mcp`,
      headers: { Authorization: '' },
    };
    window.localStorage.setItem(MCP_CONFIG_KEY, JSON.stringify(config));
  } catch (error) {
    console.error('❌ [Migration] Failed to parse or update MCP config:', error);
    window.localStorage.removeItem(MCP_CONFIG_KEY);
  }
}

export const migrations: DataMigration[] = [
  {
    version: '0.1.3',
    migrate: () => {
      const keys = [PRELOAD_CONFIG_KEY, INITIALIZED_KEY, MCP_CONFIG_KEY];
      for (const key of keys) window.localStorage.removeItem(key);
      if (keys.some((key) => window.localStorage.getItem(key) !== null))
        console.warn('⚠️ [Migration] Some items were not deleted properly');
    },
  },
  { version: '0.9.1', migrate: addPellory },
];

export async function runDataMigrations(
  list: DataMigration[] = migrations,
  current: string = CURRENT_DATA_VERSION,
  context: MigrationContext = { vault: openVault },
): Promise<void> {
  const stored = window.localStorage.getItem(APP_VERSION_KEY);
  if (stored === current) return;
  const due = list.filter(
    (m) => compareVersions(m.version, current) <= 0 && (stored === null || compareVersions(m.version, stored) > 0),
  );
  for (const m of due) {
    try {
      await m.migrate(context);
    } catch (error) {
      console.error(`❌ [Migration] Migration ${m.version} failed:`, error);
      throw error;
    }
  }
  window.localStorage.setItem(APP_VERSION_KEY, current);
}
