// The file-system plugin operations the file tree uses.
import { invoke } from '../../shell/native/bridge';

export interface FsEntry {
  name: string;
  isDirectory: boolean;
  isFile?: boolean;
  isSymlink?: boolean;
}

export const fsOps = {
  readDir: (path: string) => invoke<FsEntry[]>('plugin:fs|read_dir', { path }),
  exists: (path: string) => invoke<boolean>('plugin:fs|exists', { path }),
  rename: (oldPath: string, newPath: string) => invoke<void>('plugin:fs|rename', { oldPath, newPath }),
  remove: (path: string, recursive = true) => invoke<void>('plugin:fs|remove', { path, options: { recursive } }),
  copyFile: (fromPath: string, toPath: string) => invoke<void>('plugin:fs|copy_file', { fromPath, toPath }),
  mkdir: (path: string) => invoke<void>('plugin:fs|mkdir', { path, options: { recursive: false } }),
};
