// What opens, updates and closes tabs from outside the strip: in-page events of the file tree and
// the chat, the desktop's "open-browser-url" and "file-deleted", window focus and the workspace
// switch. Installed once per page (`startPanelReactions`), whether or not the panel is shown.
import { listen, invoke, type UnlistenFn } from '../shell/native/bridge';
import { HostService } from '../shell/native/host-service';
import { appEvents } from '../shell/app/app-events';
import { useWorkspaceStore } from '../shell/stores/workspace-store';
import { useSessionStore } from '../chat/session/session-store';
import { chatStore } from '../review/store/snapshot-chain';
import { createBrowserTab, createTab, deriveFilepath, TabType, type PanelTab, type TabToolCall } from './tabs/tab-model';
import { usePanelTabs, showTab } from './tabs/tab-store';
import { endTerminalSession } from './terminal/terminal-sessions';
import { listenTerminalOutput } from './terminal/terminal-output-store';
import { filePathOf } from './browser/address';
import { getFavicon } from './tabs/favicon';

const fileName = (path: string) => path.split(/[\\/]/).pop() ?? path;
const workspace = () => useWorkspaceStore.getState().currentWorkspace;

export function openFileTab(path: string, now = Date.now()): void {
  const toolCall: TabToolCall = {
    toolCallId: `filetree-read-${now}`,
    kind: 'read',
    title: `Read ${fileName(path)}`,
    filePath: path,
    status: 'completed',
    content: [],
    rawInput: { abs_path: path, path },
  };
  showTab(createTab(toolCall, TabType.FILE, workspace()));
}

export function openDiffTab(prefix: string, path: string, oldText: string, newText: string, now = Date.now()): void {
  const toolCall: TabToolCall = {
    toolCallId: `${prefix}-${now}`,
    kind: 'edit',
    title: `Diff ${fileName(path)}`,
    filePath: path,
    status: 'completed',
    content: [{ type: 'diff', oldText, newText, path }],
    rawInput: { abs_path: path, path },
  };
  const tab = createTab(toolCall, TabType.FILE, workspace());
  showTab(tab);
}

async function gitDiffTexts(path: string): Promise<{ oldText: string; newText: string }> {
  const ws = workspace();
  if (!ws) return { oldText: '', newText: '' };
  const rel = path.startsWith(`${ws}/`) ? path.slice(ws.length + 1) : path;
  let oldText = '';
  try {
    const r = await invoke<{ code: number | null; stdout: string }>('plugin:shell|execute', { program: 'git', args: ['show', `HEAD:${rel}`], options: { cwd: ws } });
    if (r.code === 0) oldText = r.stdout;
  } catch (error) {
    console.error('[MultiTab] git show failed:', error);
  }
  const newText = await HostService.readFileContent(path).catch(() => '');
  return { oldText, newText };
}

export async function browserTitle(url: string): Promise<string> {
  if (url.toLowerCase().startsWith('file://')) {
    const path = filePathOf(url);
    const name = path.split(/[\\/]/).filter(Boolean).pop() || 'Browser';
    if (!/\.html?$/i.test(name)) return name;
    try {
      const html = await HostService.readFileContent(path);
      const m = /<title[^>]*>([^<]*)/i.exec(html);
      return m?.[1].trim() || name;
    } catch (error) {
      console.error('[MultiTab] Failed to read page title:', error);
      return name;
    }
  }
  let host: string | undefined;
  try {
    host = new URL(url).hostname;
  } catch {
    console.error('[MultiTab] Unparsable address:', url);
    return 'Browser';
  }
  if (/^https?:\/\//i.test(url)) {
    try {
      return (await invoke<string>('fetch_page_title', { url })) || host || 'Browser';
    } catch {
      return host || 'Browser';
    }
  }
  return host || 'Browser';
}

export async function openBrowserUrl(url: string): Promise<void> {
  const title = await browserTitle(url);
  const existing = usePanelTabs.getState().tabs.find((t) => t.type === TabType.BROWSER && t.url === url);
  if (existing) return usePanelTabs.getState().switchTab(existing.id);
  showTab(createBrowserTab(url, title, await getFavicon(url)));
}

const fileTabs = () => usePanelTabs.getState().tabs.filter((t) => t.type === TabType.FILE && t.toolCall?.filePath);

async function recheckFiles(onlyRead: boolean, failureIsDeleted: boolean): Promise<void> {
  for (const tab of fileTabs()) {
    if (onlyRead && tab.toolCall?.kind !== 'read') continue;
    let exists: boolean;
    try {
      exists = await invoke<boolean>('file_exists', { path: tab.toolCall!.filePath });
    } catch (error) {
      if (!failureIsDeleted) continue;
      console.error('[MultiTab] file_exists failed:', error);
      exists = false;
    }
    const current = usePanelTabs.getState().getTabById(tab.id);
    if (!current) continue;
    if (exists && (onlyRead || current.deleted)) usePanelTabs.getState().updateTab({ ...current, deleted: false, refreshKey: (current.refreshKey ?? 0) + 1 });
    else if (!exists && !current.deleted) usePanelTabs.getState().updateTab({ ...current, deleted: true });
  }
}

let started = false;

export function startPanelReactions(): () => void {
  if (started) return () => {};
  started = true;
  const off: (() => void)[] = [];
  const nativeOff: UnlistenFn[] = [];
  const native = (p: Promise<UnlistenFn>) => p.then((fn) => nativeOff.push(fn)).catch((e) => console.error('[MultiTab] listen failed:', e));

  let lastWorkspace = workspace();
  off.push(
    useWorkspaceStore.subscribe((s) => {
      if (s.currentWorkspace !== lastWorkspace) {
        if (lastWorkspace && s.currentWorkspace) usePanelTabs.getState().closeAllTabs();
        lastWorkspace = s.currentWorkspace;
      }
    }),
  );
  // A removed terminal tab ends its shell.
  off.push(
    usePanelTabs.subscribe((s, prev) => {
      if (s.tabs === prev.tabs) return;
      const open = new Set(s.tabs.filter((t) => t.type === TabType.TERMINAL).map((t) => t.terminalId));
      for (const t of prev.tabs) if (t.type === TabType.TERMINAL && t.terminalId && !open.has(t.terminalId)) endTerminalSession(t.terminalId);
    }),
  );
  const onKey = (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && (e.key === 'w' || e.key === 'W')) {
      const active = usePanelTabs.getState().activeTabId;
      if (active) {
        e.preventDefault();
        usePanelTabs.getState().removeTab(active);
      }
    }
  };
  window.addEventListener('keydown', onKey);
  off.push(() => window.removeEventListener('keydown', onKey));

  off.push(appEvents.on('filetree:open-file', (d) => openFileTab((d as { path: string }).path)));
  off.push(
    appEvents.on('filetree:open-diff', (d) => {
      const path = (d as { path: string }).path;
      void gitDiffTexts(path).then(({ oldText, newText }) => openDiffTab('filetree-diff', path, oldText, newText));
    }),
  );
  off.push(
    appEvents.on('filetree:open-round-diff', (d) => {
      const path = (d as { path: string }).path;
      const ws = workspace();
      const session = useSessionStore.getState().activeSession;
      void (async () => {
        let texts = { oldText: '', newText: '' };
        if (ws && session?.id) {
          try {
            const store = chatStore(ws, session);
            await store.init();
            texts = await store.getFileDiffContent(path);
          } catch (error) {
            console.error('[MultiTab] Failed to get round diff:', error);
          }
        }
        openDiffTab('filetree-round-diff', path, texts.oldText, texts.newText);
      })();
    }),
  );
  off.push(appEvents.on('chat:checkpoint-restored', () => void recheckFiles(true, true)));
  off.push(appEvents.on('window:focus', () => void recheckFiles(false, false)));

  native(
    listen<{ filePath?: string; success?: boolean }>('file-deleted', ({ payload }) => {
      if (!payload?.success || !payload.filePath) return;
      for (const t of fileTabs())
        if (t.toolCall?.filePath === payload.filePath && !t.deleted) usePanelTabs.getState().updateTab({ ...t, deleted: true });
    }),
  );
  native(listen<string>('open-browser-url', ({ payload }) => typeof payload === 'string' && void openBrowserUrl(payload)));
  native(listenTerminalOutput());

  return () => {
    off.forEach((f) => f());
    nativeOff.forEach((f) => f());
    started = false;
  };
}

export function newTerminalTab(title = 'Terminal', command?: string): PanelTab {
  const tab: PanelTab = { id: crypto.randomUUID(), type: TabType.TERMINAL, title, terminalId: crypto.randomUUID(), command };
  showTab(tab);
  return tab;
}

export { deriveFilepath };
