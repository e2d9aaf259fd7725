// createPeristStore: the one persistence mechanism of the UI's stores.
//
// Each store keeps one entry under its name whose value is the JSON text of {state, version}. By
// default the entry lives in the framework's key-value file "store.json"; a store may put it in
// the webview's local or session storage instead. Entries of an older version first take the
// fields of a local-storage entry of the same name, which is where older builds kept them.
//
// Secrets never reach an entry: a store that holds API keys names them (`secrets`), and they are
// moved into the encrypted vault when the entry is written and joined back when it is read. When
// the vault cannot be opened the secrets are dropped, never written in the clear.
import { create, type StateCreator } from 'zustand';
import { persist, type PersistOptions, type PersistStorage, type StorageValue } from 'zustand/middleware';
import { keyValueFile } from '../native/kv-store';
import { openVault, type Vault } from '../native/vault';
import { useGlobalStore } from './global-store';

export const PERSIST_VERSION = 1;

// Where an entry's JSON text lives.
export interface EntryBackend {
  getItem(name: string): Promise<string | null> | string | null;
  setItem(name: string, value: string): Promise<void> | void;
  removeItem(name: string): Promise<void> | void;
}

export const keyValueBackend = (): EntryBackend => {
  const file = keyValueFile();
  return {
    getItem: async (name) => {
      const value = await file.get<unknown>(name);
      if (value === null || value === undefined) return null;
      return typeof value === 'string' ? value : JSON.stringify(value);
    },
    setItem: (name, value) => file.set(name, value),
    removeItem: (name) => file.delete(name),
  };
};

export const webStorageBackend = (which: () => Storage): EntryBackend => ({
  getItem: (name) => which().getItem(name),
  setItem: (name, value) => which().setItem(name, value),
  removeItem: (name) => which().removeItem(name),
});

// How a store's secrets leave and rejoin its persisted state. Record keys name the vault records.
export interface SecretFields<P> {
  split(state: P): { state: P; secrets: Record<string, string> };
  join(state: P, read: (key: string) => Promise<string | null>): Promise<P>;
}

export interface PeristStoreOptions<S, P> {
  partialize?: (state: S) => P;
  backend?: EntryBackend;
  version?: number;
  secrets?: SecretFields<P>;
  vault?: () => Promise<Vault>;
}

function legacyFields(name: string): Record<string, unknown> | null {
  try {
    const text = window.localStorage.getItem(name);
    if (text === null) return null;
    const parsed: unknown = JSON.parse(text);
    if (!parsed || typeof parsed !== 'object') return null;
    const envelope = parsed as { state?: unknown };
    if (envelope.state && typeof envelope.state === 'object') return envelope.state as Record<string, unknown>;
    return parsed as Record<string, unknown>;
  } catch {
    return null;
  }
}

// The vault side of one store: writes only what changed and empties records that disappeared.
class SecretWriter {
  private written = new Map<string, string>();
  private warned = false;

  constructor(
    private readonly name: string,
    private readonly vault: () => Promise<Vault>,
  ) {}

  remember(key: string, value: string) {
    this.written.set(key, value);
  }

  private chain: Promise<void> = Promise.resolve();

  // Writes run one after another, in the order the states were written.
  write(secrets: Record<string, string>): Promise<void> {
    this.chain = this.chain.then(() => this.apply(secrets));
    return this.chain;
  }

  private async apply(secrets: Record<string, string>): Promise<void> {
    const changes: [string, string][] = [];
    for (const [key, value] of Object.entries(secrets)) if (this.written.get(key) !== value) changes.push([key, value]);
    for (const [key, value] of this.written) if (value !== '' && !(key in secrets)) changes.push([key, '']);
    if (changes.length === 0) return;
    let vault: Vault;
    try {
      vault = await this.vault();
    } catch (error) {
      if (!this.warned) console.warn(`[Persist] ${this.name}: the vault is not available, API keys are not kept:`, error);
      this.warned = true;
      return;
    }
    try {
      for (const [key, value] of changes) {
        await vault.set(key, value);
        this.written.set(key, value);
      }
      await vault.save();
    } catch (error) {
      console.error(`[Persist] ${this.name}: failed to keep API keys in the vault:`, error);
    }
  }
}

export function persistStorage<P>(
  name: string,
  backend: EntryBackend,
  secrets: SecretFields<P> | undefined,
  vault: () => Promise<Vault>,
): PersistStorage<P> {
  const writer = secrets ? new SecretWriter(name, vault) : null;
  return {
    async getItem(key) {
      let value: StorageValue<P>;
      try {
        const text = await backend.getItem(key);
        if (text === null || text === undefined) return null;
        value = JSON.parse(text) as StorageValue<P>;
      } catch (error) {
        // The store starts from its defaults; the page goes on.
        console.error(`[Persist] ${name}: failed to load the stored state:`, error);
        return null;
      }
      if (secrets && writer && value && value.state) {
        let v: Vault | null = null;
        try {
          v = await vault();
        } catch (error) {
          console.warn(`[Persist] ${name}: the vault is not available, API keys are not restored:`, error);
        }
        if (v) {
          const opened = v;
          value.state = await secrets.join(value.state, async (record) => {
            try {
              const secret = await opened.get(record);
              if (secret !== null) writer.remember(record, secret);
              return secret;
            } catch {
              return null;
            }
          });
        }
      }
      return value;
    },
    async setItem(key, value) {
      let state = value.state;
      if (secrets && writer) {
        const split = secrets.split(state);
        state = split.state;
        // The clear entry is written without waiting for the vault.
        void writer.write(split.secrets);
      }
      try {
        await backend.setItem(key, JSON.stringify({ state, version: value.version }));
      } catch (error) {
        console.error(`[Persist] ${name}: failed to store the state:`, error);
      }
    },
    async removeItem(key) {
      await backend.removeItem(key);
    },
  };
}

export function createPeristStore<S extends object, P = Partial<S>>(
  name: string,
  initializer: StateCreator<S, [['zustand/persist', unknown]], []>,
  options: PeristStoreOptions<S, P> = {},
) {
  const version = options.version ?? PERSIST_VERSION;
  const persistOptions: PersistOptions<S, P> = {
    name,
    version,
    storage: persistStorage<P>(name, options.backend ?? keyValueBackend(), options.secrets, options.vault ?? openVault),
    partialize: options.partialize ?? ((s: S) => s as unknown as P),
    migrate: (persisted, storedVersion) => {
      if (storedVersion >= version) return persisted as P;
      const older = legacyFields(name);
      return (older ? { ...(persisted as object), ...older } : persisted) as P;
    },
    onRehydrateStorage: () => (_state, error) => {
      if (error) console.error(`[Persist] ${name}: failed to load the stored state:`, error);
      // A store that could not load still lets the page start, with its defaults.
      useGlobalStore.getState().setIsHydrated(true);
    },
  };
  return create<S>()(persist(initializer, persistOptions));
}

interface Hydratable {
  persist: { hasHydrated: () => boolean; onFinishHydration: (fn: () => void) => () => void };
}

// Resolves once the store has loaded its entry (at once when it already has).
export function whenHydrated(store: Hydratable): Promise<void> {
  if (store.persist.hasHydrated()) return Promise.resolve();
  return new Promise((resolve) => {
    const unsubscribe = store.persist.onFinishHydration(() => {
      unsubscribe();
      resolve();
    });
  });
}
