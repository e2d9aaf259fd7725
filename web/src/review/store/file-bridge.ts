// The snapshot store's port to the disk. The store never opens files itself: every read and write
// goes through a `FileBridge`, the native file commands in the program (`nativeFiles`) and an
// in-memory tree in tests.
import { invoke } from '../../shell/native/bridge';
import { HostService } from '../../shell/native/host-service';

export interface FileBridge {
  readFile(path: string): Promise<string>;
  // Answers the stamp of the file as written (see `fileStamp`), when it can tell.
  writeFile(path: string, content: string): Promise<string | null | void>;
  fileExists(path: string): Promise<boolean>;
  createDirectory(path: string): Promise<void>;
  deleteFile(path: string): Promise<void>;
  homeDir(): Promise<string>;
  // Names in a folder. Optional: without it the store asks `fileExists` once per copy.
  listDirectory?(path: string): Promise<string[]>;
  // A stamp of the file that every write changes, null when there is none; the file is not read.
  // Optional: without it a change reads the index to learn whether another writer changed it.
  fileStamp?(path: string): Promise<string | null>;
}

export const nativeFiles: FileBridge = {
  readFile: (filePath) => invoke<string>('read_file', { filePath }),
  writeFile: async (filePath, content) => (await invoke<string | null>('write_file', { filePath, content })) ?? null,
  // A failing question is a failure, not an answer: the store must not take a file it could not
  // ask about for a missing one (an index taken for missing would be written over).
  fileExists: async (path) => (await invoke<boolean>('file_exists', { path })) === true,
  createDirectory: async (dirPath) => void (await invoke('create_directory', { dirPath })),
  deleteFile: async (filePath) => void (await invoke('delete_file', { filePath })),
  homeDir: () => HostService.getHomeDir(),
  listDirectory: (dirPath) => invoke<string[]>('read_directory_async', { dirPath }),
  fileStamp: async (filePath) => (await invoke<string | null>('get_file_stamp', { filePath })) ?? null,
};

// Whether a failure of the native file commands says that there is no such file: "No such file or
// directory (os error 2)", or a folder on the way that is no folder ("Not a directory (os error
// 20)"). Every other failure (a folder that cannot be searched or written, a read-only file
// system) leaves whether the file is there unknown. `file_exists` cannot tell them apart: it
// answers false for every failure to look, also where the file is there.
export function isNoSuchFile(error: unknown): boolean {
  const text = error instanceof Error ? error.message : String(error);
  return /\(os error (2|20)\)$/.test(text.trimEnd());
}
