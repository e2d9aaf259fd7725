// A stand-in for the desktop program behind `window.__QUARN__`, for unit tests: the key-value
// store and secret-store plugins, the path plugin, and a few program commands over an in-memory
// folder tree. Tests add or override commands through `handlers`.
import type { EventEnvelope, NativeBridge } from '../shell/native/bridge';
import { resetKeyValueFilesForTests } from '../shell/native/kv-store';
import { resetVaultForTests } from '../shell/native/vault';

type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeNative {
  calls: { command: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  kv: Map<string, Record<string, unknown>>;
  vault: Map<string, string> | null;
  dirs: Set<string>;
  files: Map<string, string>;
  lastProject: string | null;
  emit(event: string, payload: unknown): void;
  callsOf(command: string): Record<string, unknown>[];
}

export function installFakeNative(options: { label?: string; platform?: string; home?: string; vault?: boolean } = {}): FakeNative {
  resetKeyValueFilesForTests();
  resetVaultForTests();
  const home = options.home ?? '/home/ada';
  const listeners = new Map<string, Set<(e: EventEnvelope) => void>>();
  const rids = new Map<number, string>();
  let nextRid = 1;
  const fake: FakeNative = {
    calls: [],
    handlers: {},
    kv: new Map(),
    vault: options.vault === false ? null : new Map(),
    dirs: new Set([home]),
    files: new Map(),
    lastProject: null,
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h({ event, id: 0, windowLabel: options.label ?? 'main', payload });
    },
    callsOf(command) {
      return fake.calls.filter((c) => c.command === command).map((c) => c.args);
    },
  };
  const file = (rid: unknown) => {
    const path = rids.get(rid as number);
    if (!path) throw 'resource id is invalid';
    if (!fake.kv.has(path)) fake.kv.set(path, {});
    return fake.kv.get(path)!;
  };
  const needVault = () => {
    if (!fake.vault) throw 'Command plugin:secret-store|initialize not found';
    return fake.vault;
  };
  const builtins: Record<string, Handler> = {
    'plugin:store|load': ({ path }) => {
      const rid = nextRid++;
      rids.set(rid, path as string);
      return rid;
    },
    'plugin:store|get': ({ rid, key }) => {
      const f = file(rid);
      return key as string in f ? [f[key as string], true] : [null, false];
    },
    'plugin:store|set': ({ rid, key, value }) => void (file(rid)[key as string] = value),
    'plugin:store|delete': ({ rid, key }) => delete file(rid)[key as string],
    'plugin:path|resolve_directory': ({ directory }) => {
      if (directory === 'home') return home;
      if (directory === 'appData') return `${home}/.local/share/dev.quarn.app`;
      throw `unknown directory ${directory}`;
    },
    'plugin:secret-store|initialize': () => void needVault(),
    'plugin:secret-store|load_client': () => void needVault(),
    'plugin:secret-store|create_client': () => void needVault(),
    'plugin:secret-store|save': () => void needVault(),
    'plugin:secret-store|get_store_record': ({ key }) => {
      const v = needVault().get(key as string);
      return v === undefined ? null : Array.from(new TextEncoder().encode(v));
    },
    'plugin:secret-store|save_store_record': ({ key, value }) =>
      void needVault().set(key as string, new TextDecoder().decode(new Uint8Array(value as number[]))),
    'plugin:event|listen': () => null,
    get_file_metadata: ({ filePath }) => {
      const p = filePath as string;
      if (fake.dirs.has(p)) return { size: 0, mtime: 0, is_file: false, is_dir: true };
      if (fake.files.has(p)) return { size: fake.files.get(p)!.length, mtime: 0, is_file: true, is_dir: false };
      throw `Failed to get file metadata ${p}: No such file or directory`;
    },
    create_directory: ({ dirPath }) => void fake.dirs.add(dirPath as string),
    file_exists: ({ path }) => fake.dirs.has(path as string) || fake.files.has(path as string),
    write_file: ({ filePath, content }) => void fake.files.set(filePath as string, content as string),
    read_file: ({ filePath }) => {
      const text = fake.files.get(filePath as string);
      if (text === undefined) throw `No such file: ${filePath as string}`;
      return text;
    },
    delete_file: ({ filePath }) => {
      if (!fake.files.delete(filePath as string)) throw `No such file: ${filePath as string}`;
    },
    read_directory: ({ dirPath }) => {
      const prefix = `${(dirPath as string).replace(/\/+$/, '')}/`;
      const names = new Map<string, boolean>();
      for (const p of fake.files.keys()) if (p.startsWith(prefix)) names.set(p.slice(prefix.length).split('/')[0], p.slice(prefix.length).includes('/'));
      for (const d of fake.dirs) if (d.startsWith(prefix) && d.length > prefix.length) names.set(d.slice(prefix.length).split('/')[0], true);
      return [...names].map(([name, isDirectory]) => ({ name, path: prefix + name, isDirectory }));
    },
    save_last_project: ({ workspace }) => void (fake.lastProject = workspace as string),
    get_last_project: () => fake.lastProject,
  };
  const bridge: NativeBridge = {
    windowLabel: options.label ?? 'main',
    async invoke(command, args) {
      const a = (args ?? {}) as Record<string, unknown>;
      fake.calls.push({ command, args: a });
      const h = fake.handlers[command] ?? builtins[command];
      if (!h) throw `Command ${command} not found`;
      return h(a);
    },
    async listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
    async emit() {},
    async emitTo() {},
  };
  window.__QUARN__ = bridge;
  window.__QUARN_OS__ = { platform: options.platform ?? 'linux' };
  return fake;
}

// Lets pending promise chains settle.
export const settle = () => new Promise((r) => setTimeout(r, 0));
