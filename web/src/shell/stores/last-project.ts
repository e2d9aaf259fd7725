// The last project of the program (a native file, with a local-storage copy) and the default
// project folder in the user's home.
import { invoke } from '../native/bridge';
import { HostService, type FileMetadata } from '../native/host-service';

export const LAST_PROJECT_KEY = 'last-project-storage';
export const DEFAULT_PROJECT_FOLDER = 'QuarnProject';

export async function getLastProject(): Promise<string | null> {
  try {
    const stored = await invoke<string | null>('get_last_project');
    if (stored && stored.trim()) return stored;
  } catch (error) {
    console.error('Failed to get last project from backend:', error);
  }
  try {
    return window.localStorage.getItem(LAST_PROJECT_KEY);
  } catch (error) {
    console.error('Failed to get last project from localStorage:', error);
    return null;
  }
}

export function saveLastProject(path: string): void {
  try {
    window.localStorage.setItem(LAST_PROJECT_KEY, path);
  } catch (error) {
    console.error('Failed to save last project:', error);
  }
}

// True only for an existing folder.
export async function checkPathExists(path: string): Promise<boolean> {
  if (!path || !path.trim()) return false;
  try {
    const meta = await invoke<FileMetadata>('get_file_metadata', { filePath: path });
    return meta?.is_dir === true;
  } catch {
    return false;
  }
}

let homeDir: string | null = null;
let defaultFolder: string | null = null;
let defaultFolderReady = false;

// The default project folder, made when missing. The path is answered even when it cannot be
// made; the next call tries again.
export async function getHomeDir(): Promise<string> {
  if (!defaultFolder) {
    homeDir ??= await HostService.getHomeDir();
    const windows = HostService.getOsSync() === 'windows';
    const base = homeDir.replace(windows ? /[\\/]+$/ : /\/+$/, '');
    defaultFolder = `${base}${windows ? '\\' : '/'}${DEFAULT_PROJECT_FOLDER}`;
  }
  if (!defaultFolderReady) {
    if (await checkPathExists(defaultFolder)) {
      defaultFolderReady = true;
    } else {
      try {
        await invoke('create_directory', { dirPath: defaultFolder });
        defaultFolderReady = true;
      } catch (error) {
        console.error('Failed to ensure QuarnProject directory exists:', error);
      }
    }
  }
  return defaultFolder;
}

export function resetHomeDirForTests(): void {
  homeDir = null;
  defaultFolder = null;
  defaultFolderReady = false;
}
