// Thin wrappers over the desktop framework's plugin operations that the shell uses. Each is one
// "plugin:<plugin>|<operation>" call within the grants of the capability "default".
import { invoke } from './bridge';

export const appInfo = {
  version: () => invoke<string>('plugin:app|version'),
  name: () => invoke<string>('plugin:app|name'),
};

export interface PhysicalPosition {
  x: number;
  y: number;
}

// Operations on a window; without a label, on the calling page's own window.
export const windowOps = {
  minimize: () => invoke<void>('plugin:window|minimize'),
  maximize: () => invoke<void>('plugin:window|maximize'),
  unmaximize: () => invoke<void>('plugin:window|unmaximize'),
  close: () => invoke<void>('plugin:window|close'),
  destroy: () => invoke<void>('plugin:window|destroy'),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
  isFullscreen: () => invoke<boolean>('plugin:window|is_fullscreen'),
  isFocused: () => invoke<boolean>('plugin:window|is_focused'),
  setFocus: () => invoke<void>('plugin:window|set_focus'),
  setTitle: (value: string) => invoke<void>('plugin:window|set_title', { value }),
  startDragging: () => invoke<void>('plugin:window|start_dragging'),
  outerPosition: () => invoke<PhysicalPosition>('plugin:window|outer_position'),
  allWindows: () => invoke<string[]>('plugin:window|get_all_windows'),
};

export interface WebviewWindowOptions {
  label: string;
  url: string;
  title: string;
  width: number;
  height: number;
  x: number;
  y: number;
  resizable: boolean;
  fullscreen: boolean;
  decorations?: boolean;
  dragDropEnabled: boolean;
  hiddenTitle?: boolean;
  titleBarStyle?: string;
  trafficLightPosition?: { x: number; y: number };
}

export const webviewOps = {
  createWindow: (options: WebviewWindowOptions) =>
    invoke<void>('plugin:webview|create_webview_window', { options }),
};

export const pathOps = {
  homeDir: () => invoke<string>('plugin:path|resolve_directory', { directory: 'home' }),
  appDataDir: () => invoke<string>('plugin:path|resolve_directory', { directory: 'appData' }),
};

export const deepLinkOps = {
  getCurrent: () => invoke<string[] | null>('plugin:deep-link|get_current'),
};

export const shortcutOps = {
  unregisterAll: () => invoke<void>('plugin:global-shortcut|unregister_all'),
  register: (shortcuts: string[]) => invoke<void>('plugin:global-shortcut|register', { shortcuts }),
};

