// HostService: the native commands and framework operations of the window, dialogs, files and
// shortcuts that the shell and the workspace use. Each operation either logs and rethrows (the
// caller shows the failure) or logs and returns a neutral value, as noted per operation.
import { currentWindowLabel, invoke, listen, platformInfo, type UnlistenFn } from './bridge';
import { appInfo, pathOps, shortcutOps, webviewOps, windowOps } from './plugins';

export type OsKind = 'windows' | 'macos' | 'linux';

export interface DirectoryEntry {
  name: string;
  path: string;
  isDirectory: boolean;
}

export interface FileMetadata {
  size: number;
  mtime: number;
  is_file: boolean;
  is_dir: boolean;
}

let cachedOs: OsKind | null = null;
let pendingOs: Promise<OsKind> | null = null;

// The window-creation shortcut and the folder shortcut; set by the workspace page, which owns
// what they do.
export interface ShortcutActions {
  onNewWindow: () => void;
  onOpenFolder: () => void;
}

// The framework delivers each press and release of a registered shortcut to the window that
// registered it.
const SHORTCUT_EVENT = 'global-shortcut';

interface ShortcutPayload {
  shortcut: string;
  state: 'Pressed' | 'Released';
}

let shortcutUnlisten: UnlistenFn | null = null;

async function detectOs(): Promise<OsKind> {
  try {
    const info = platformInfo();
    if (!info) throw new Error('no platform information in this page');
    const value = info.platform;
    if (value === 'windows' || value === 'macos' || value === 'linux') return value;
    console.warn(`Unknown OS type: ${value}, defaulting to windows`);
    return 'windows';
  } catch (error) {
    console.error('Failed to get OS:', error);
    return 'windows';
  }
}

function newUuid(): string {
  return crypto.randomUUID();
}

export class HostService {
  static async initializeOs(): Promise<OsKind> {
    if (cachedOs) return cachedOs;
    if (!pendingOs) {
      pendingOs = detectOs().then((kind) => {
        cachedOs = kind;
        pendingOs = null;
        return kind;
      });
    }
    return pendingOs;
  }

  static getOsSync(): OsKind {
    if (cachedOs) return cachedOs;
    console.warn('OS not initialized yet, returning default "windows". Call HostService.initializeOs() first.');
    return 'windows';
  }

  // Forgets the detected kind; for tests only.
  static resetOsForTests(): void {
    cachedOs = null;
    pendingOs = null;
  }

  static async openFolderDialog(): Promise<string | null> {
    try {
      return await invoke<string | null>('open_folder_dialog');
    } catch (error) {
      console.error('Failed to open folder dialog:', error);
      throw error;
    }
  }

  static async openFileDialog(): Promise<string | null> {
    try {
      return await invoke<string | null>('open_file_dialog');
    } catch (error) {
      console.error('Failed to open file dialog:', error);
      throw error;
    }
  }

  static async showMessageDialog(title: string, message: string, type = 'info'): Promise<void> {
    try {
      await invoke('show_message_dialog', { title, message, dialogType: type });
    } catch (error) {
      console.error('Failed to show message dialog:', error);
      throw error;
    }
  }

  static async showAboutDialog(): Promise<void> {
    try {
      const version = await appInfo.version();
      await HostService.showMessageDialog(
        'About Quarn',
        `Quarn\nVersion ${version}\n\nA modern IDE that integrates multiple coding agents.`,
        'info',
      );
    } catch (error) {
      console.error('Failed to show about dialog:', error);
      throw error;
    }
  }

  static async readFileAsBase64(path: string): Promise<string> {
    try {
      return await invoke<string>('read_file_as_base64', { filePath: path });
    } catch (error) {
      console.error('Failed to read file as base64:', error);
      throw error;
    }
  }

  static async writeFileContent(path: string, content: string): Promise<void> {
    await invoke('write_file', { filePath: path, content });
  }

  static async deleteFile(path: string): Promise<void> {
    try {
      await invoke('delete_file', { filePath: path });
    } catch (error) {
      console.error('Failed to delete file:', error);
      throw error;
    }
  }

  static async openInFinder(path: string): Promise<void> {
    try {
      await invoke('open_in_finder', { path });
    } catch (error) {
      console.error('Failed to open in finder:', error);
      throw error;
    }
  }

  static async execCommand(command: string, args: string[] = [], cwd?: string): Promise<string> {
    try {
      return await invoke<string>('exec_command', { command, args, cwd });
    } catch (error) {
      console.error('执行命令失败:', error);
      throw error;
    }
  }

  // Opens a new window on the start page, 20 pixels right of and 10 below this one. Answers its
  // label at once; the native close handler is registered when the window exists.
  static async createWindow(): Promise<string> {
    const label = `NewWindow-${newUuid()}`;
    let x = 0;
    let y = 0;
    try {
      const pos = await windowOps.outerPosition();
      x = pos.x;
      y = pos.y;
    } catch {
      // the system places the window
    }
    const os = HostService.getOsSync();
    webviewOps
      .createWindow({
        label,
        url: '/',
        title: '',
        width: 1280,
        height: 800,
        x: x + 20,
        y: y + 10,
        resizable: true,
        fullscreen: false,
        dragDropEnabled: true,
        hiddenTitle: true,
        ...(os === 'macos'
          ? { titleBarStyle: 'overlay', trafficLightPosition: { x: 14, y: 18 } }
          : { decorations: false }),
      })
      .then(() =>
        invoke('register_window_close_handler', { windowLabel: label }).catch((error) =>
          console.error('❌ Failed to register close handler:', error),
        ),
      )
      .catch(() => {
        // A creation error is not the caller's concern: no window appears.
      });
    return label;
  }

  static async registerShortcuts(actions: ShortcutActions): Promise<void> {
    try {
      await shortcutOps.unregisterAll();
      shortcutUnlisten?.();
      shortcutUnlisten = await listen<ShortcutPayload>(SHORTCUT_EVENT, async ({ payload }) => {
        if (!payload || payload.state !== 'Pressed') return;
        if (!(await windowOps.isFocused().catch(() => false))) return;
        if (payload.shortcut === 'CommandOrControl+Shift+N') actions.onNewWindow();
        else if (payload.shortcut === 'CommandOrControl+O') actions.onOpenFolder();
      });
      await shortcutOps.register(['CommandOrControl+Shift+N', 'CommandOrControl+O']);
    } catch (error) {
      console.error('Failed to register shortcuts:', error);
    }
  }

  static async unregisterShortcuts(): Promise<void> {
    shortcutUnlisten?.();
    shortcutUnlisten = null;
    try {
      await shortcutOps.unregisterAll();
    } catch (error) {
      console.error('Failed to register shortcuts:', error);
    }
  }

  // The desktop program's current folder, null when it cannot be asked.
  static async getCurrentWorkspace(): Promise<string | null> {
    try {
      return await invoke<string>('get_current_workspace');
    } catch (error) {
      console.error('Failed to get current workspace:', error);
      return null;
    }
  }

  static async readDir(path: string): Promise<DirectoryEntry[]> {
    try {
      return await invoke<DirectoryEntry[]>('read_directory', { dirPath: path });
    } catch (error) {
      console.error('Failed to read directory:', error);
      return [];
    }
  }

  static async readFileContent(path: string): Promise<string> {
    try {
      return await invoke<string>('read_file', { filePath: path });
    } catch (error) {
      console.error('Failed to read file content:', error);
      throw error;
    }
  }

  static async fileExists(path: string): Promise<boolean> {
    try {
      return await invoke<boolean>('file_exists', { path });
    } catch (error) {
      console.error('Failed to check file existence:', error);
      return false;
    }
  }

  static async getHomeDir(): Promise<string> {
    try {
      return await pathOps.homeDir();
    } catch (error) {
      console.error('[HostService] Failed to get home directory:', error);
      throw error;
    }
  }

  static async createDirectory(path: string): Promise<void> {
    try {
      await invoke('create_directory', { dirPath: path });
    } catch (error) {
      console.error('Failed to create directory:', error);
      throw error;
    }
  }

  static async minimizeWindow(): Promise<void> {
    try {
      await windowOps.minimize();
    } catch (error) {
      console.error('Failed to minimize window:', error);
      throw error;
    }
  }

  static async maximizeWindow(): Promise<void> {
    try {
      await windowOps.maximize();
    } catch (error) {
      console.error('Failed to maximize window:', error);
      throw error;
    }
  }

  static async unmaximizeWindow(): Promise<void> {
    try {
      await windowOps.unmaximize();
    } catch (error) {
      console.error('Failed to unmaximize window:', error);
      throw error;
    }
  }

  static async closeWindow(): Promise<void> {
    try {
      await windowOps.close();
    } catch (error) {
      console.error('Failed to close window:', error);
      throw error;
    }
  }

  static async isWindowMaximized(): Promise<boolean> {
    try {
      return await windowOps.isMaximized();
    } catch (error) {
      console.error('Failed to check if window is maximized:', error);
      return false;
    }
  }

  // The page's viewport follows the window's inner size, so the page's own resize notification
  // is the window's.
  static async onWindowResized(handler: () => void): Promise<UnlistenFn> {
    try {
      window.addEventListener('resize', handler);
      return () => window.removeEventListener('resize', handler);
    } catch (error) {
      console.error('Failed to listen to window resize:', error);
      return () => {};
    }
  }

  static async onWindowMoved(handler: () => void): Promise<UnlistenFn> {
    try {
      return await listen('window-moved', () => handler());
    } catch (error) {
      console.error('Failed to listen to window moved:', error);
      return () => {};
    }
  }

  static async checkGitInstallerReady(): Promise<boolean> {
    try {
      return await invoke<boolean>('check_git_installer_ready');
    } catch {
      return false;
    }
  }

  static async installGit(): Promise<void> {
    try {
      await invoke('install_git');
    } catch (error) {
      console.error('[HostService] Failed to launch Git installer:', error);
      throw error;
    }
  }

  static windowLabel(): string {
    return currentWindowLabel();
  }
}
