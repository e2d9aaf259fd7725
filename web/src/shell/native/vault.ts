// The encrypted vault: the framework's secret store, snapshot "korb.store.hold" in the application
// data folder, client "keys". API keys and tokens are kept here and nowhere else. The vault
// password is a setting of the native program and never passes through the page.
//
// Records cannot be removed from the page (the grant is withheld), so forgetting a secret writes
// an empty value.
import { invoke } from './bridge';
import { pathOps } from './plugins';

const PLUGIN = 'plugin:secret-store';
const SNAPSHOT_FILE = 'korb.store.hold';
const CLIENT = 'keys';

export interface Vault {
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<void>;
  save(): Promise<void>;
}

let opening: Promise<Vault> | null = null;

const encoder = new TextEncoder();
const decoder = new TextDecoder();

async function open(): Promise<Vault> {
  const dir = await pathOps.appDataDir();
  const snapshotPath = `${dir.replace(/[\\/]+$/, '')}/${SNAPSHOT_FILE}`;
  await invoke(`${PLUGIN}|initialize`, { snapshotPath });
  try {
    await invoke(`${PLUGIN}|load_client`, { snapshotPath, client: CLIENT });
  } catch {
    await invoke(`${PLUGIN}|create_client`, { snapshotPath, client: CLIENT });
  }
  return {
    async get(key) {
      const bytes = await invoke<number[] | null>(`${PLUGIN}|get_store_record`, { snapshotPath, client: CLIENT, key });
      return bytes ? decoder.decode(new Uint8Array(bytes)) : null;
    },
    async set(key, value) {
      const bytes = Array.from(encoder.encode(value));
      await invoke(`${PLUGIN}|save_store_record`, { snapshotPath, client: CLIENT, key, value: bytes });
    },
    async save() {
      await invoke(`${PLUGIN}|save`, { snapshotPath });
    },
  };
}

// Opens the vault once per page; a failure is tried again at the next call.
export function openVault(): Promise<Vault> {
  if (!opening) {
    opening = open();
    opening.catch(() => {
      opening = null;
    });
  }
  return opening;
}

export function resetVaultForTests(): void {
  opening = null;
}
