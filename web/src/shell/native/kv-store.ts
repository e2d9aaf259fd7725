// The desktop framework's key-value store file "store.json" in the application data folder: one
// handle per page, shared by every persisted store. The framework writes changes to disk shortly
// after they are made.
import { invoke } from './bridge';

export const STORE_FILE = 'store.json';

export interface KeyValueFile {
  get<T = unknown>(key: string): Promise<T | null>;
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<void>;
}

const opened = new Map<string, Promise<number>>();

function rid(path: string): Promise<number> {
  let pending = opened.get(path);
  if (!pending) {
    pending = invoke<number>('plugin:store|load', { path, options: { autoSave: true } });
    // A failed open is tried again at the next use.
    pending.catch(() => opened.delete(path));
    opened.set(path, pending);
  }
  return pending;
}

export function keyValueFile(path: string = STORE_FILE): KeyValueFile {
  return {
    async get<T>(key: string): Promise<T | null> {
      const [value, exists] = await invoke<[T, boolean]>('plugin:store|get', { rid: await rid(path), key });
      return exists ? value : null;
    },
    async set(key: string, value: unknown): Promise<void> {
      await invoke('plugin:store|set', { rid: await rid(path), key, value });
    },
    async delete(key: string): Promise<void> {
      await invoke('plugin:store|delete', { rid: await rid(path), key });
    },
  };
}

// Forgets the opened handles; for tests only.
export function resetKeyValueFilesForTests(): void {
  opened.clear();
}
