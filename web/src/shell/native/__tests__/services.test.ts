import { installFakeNative } from '../../../test/fake-native';
import { HostService } from '../host-service';
import { AgentService } from '../agent-service';
import { ClipboardService } from '../clipboard-service';
import { FileWatcherService } from '../file-watcher-service';
import { PtyService } from '../pty-service';

describe('OS detection', () => {
  beforeEach(() => HostService.resetOsForTests());

  it('answers "windows" with a warning before detection', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(HostService.getOsSync()).toBe('windows');
    expect(warn).toHaveBeenCalledWith(
      'OS not initialized yet, returning default "windows". Call HostService.initializeOs() first.',
    );
  });

  it.each([
    ['linux', 'linux'],
    ['macos', 'macos'],
    ['windows', 'windows'],
    ['freebsd', 'windows'],
  ])('platform %s is %s', async (platform, kind) => {
    installFakeNative({ platform });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await HostService.initializeOs()).toBe(kind);
    expect(HostService.getOsSync()).toBe(kind);
  });

  it('concurrent detections share one', async () => {
    installFakeNative({ platform: 'linux' });
    const reads = vi.fn(() => 'linux');
    Object.defineProperty(window, '__QUARN_OS__', { configurable: true, get: () => ({ platform: reads() }) });
    const [a, b] = await Promise.all([HostService.initializeOs(), HostService.initializeOs()]);
    expect([a, b]).toEqual(['linux', 'linux']);
    expect(reads).toHaveBeenCalledTimes(1);
    delete (window as { __QUARN_OS__?: unknown }).__QUARN_OS__;
  });
});

describe('HostService failure policies', () => {
  it.each([
    ['readDir', () => HostService.readDir('/x'), []],
    ['fileExists', () => HostService.fileExists('/x'), false],
    ['getCurrentWorkspace', () => HostService.getCurrentWorkspace(), null],
    ['isWindowMaximized', () => HostService.isWindowMaximized(), false],
    ['checkGitInstallerReady', () => HostService.checkGitInstallerReady(), false],
  ])('%s answers a neutral value on failure', async (_name, call, neutral) => {
    const fake = installFakeNative();
    fake.handlers.read_directory = fake.handlers.file_exists = fake.handlers.get_current_workspace = () => {
      throw 'nope';
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await call()).toEqual(neutral);
  });

  it('rethrows the native text unchanged', async () => {
    const fake = installFakeNative();
    fake.handlers.read_file = () => {
      throw 'Failed to read file /x: not UTF-8';
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(HostService.readFileContent('/x')).rejects.toBe('Failed to read file /x: not UTF-8');
  });

  it('createWindow answers its label before the close handler is registered', async () => {
    const fake = installFakeNative();
    HostService.resetOsForTests();
    await HostService.initializeOs();
    let create: (v: unknown) => void = () => {};
    fake.handlers['plugin:window|outer_position'] = () => ({ x: 100, y: 50 });
    fake.handlers['plugin:webview|create_webview_window'] = () => new Promise((r) => (create = r));
    fake.handlers.register_window_close_handler = () => null;
    const label = await HostService.createWindow();
    expect(label).toMatch(/^NewWindow-[0-9a-f-]{36}$/);
    expect(fake.callsOf('register_window_close_handler')).toHaveLength(0);
    const options = fake.callsOf('plugin:webview|create_webview_window')[0].options as Record<string, unknown>;
    expect(options).toMatchObject({ label, url: '/', width: 1280, height: 800, x: 120, y: 60, decorations: false });
    create(null);
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.callsOf('register_window_close_handler')).toEqual([{ windowLabel: label }]);
  });
});

describe('AgentService', () => {
  it.each([
    ['the first element of each entry', [['claude-code', { x: 1 }], ['codex']], ['claude-code', 'codex']],
    ['an empty list for a reply that is not a list', null, []],
  ])('listAgents takes %s', async (_name, reply, ids) => {
    installFakeNative().handlers.service_list_agents = () => reply;
    expect(await AgentService.listAgents()).toEqual(ids);
  });

  it.each([
    ['from _meta', { protocolVersion: 1, _meta: { 'quarn/agentInstanceId': 'abc' } }, 'abc'],
    ['a member of the reply wins', { agentInstanceId: 'own', _meta: { 'quarn/agentInstanceId': 'abc' } }, 'own'],
    ['absent without _meta', { protocolVersion: 1 }, undefined],
  ])('initializeAgent copies the instance id %s', async (_name, reply, id) => {
    installFakeNative().handlers.service_initialize_agent = () => reply;
    expect((await AgentService.initializeAgent('claude-code')).agentInstanceId).toBe(id);
  });
});

describe('FileWatcherService', () => {
  it('restarts a watched session, skips stopping an idle one and forgets a failed stop', async () => {
    const fake = installFakeNative();
    fake.handlers.start_file_watcher = () => null;
    fake.handlers.stop_file_watcher = () => {
      throw 'gone';
    };
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const w = new FileWatcherService();
    await w.stopWatching('never-started');
    expect(fake.callsOf('stop_file_watcher')).toHaveLength(0);
    await w.startWatching('s1', '/p');
    await w.startWatching('s1', '/p');
    expect(fake.calls.map((c) => c.command)).toEqual(['start_file_watcher', 'stop_file_watcher', 'start_file_watcher']);
    await w.stopWatching('s1');
    expect(w.activeWatchers.size).toBe(0);
  });

  it('adds a session only after the native start succeeded', async () => {
    installFakeNative().handlers.start_file_watcher = () => {
      throw 'Failed to watch';
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const w = new FileWatcherService();
    await expect(w.startWatching('s1', '/p')).rejects.toBe('Failed to watch');
    expect(w.activeWatchers.has('s1')).toBe(false);
  });
});

describe('PtyService and ClipboardService', () => {
  it('terminal operations swallow failures and fill in the default size', async () => {
    const fake = installFakeNative();
    fake.handlers.pty_create_terminal = () => {
      throw 'Failed to create PTY';
    };
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(PtyService.create({ terminalId: 't', cwd: '/p' })).resolves.toBeUndefined();
    expect(fake.callsOf('pty_create_terminal')[0]).toEqual({ terminalId: 't', cwd: '/p', cols: 80, rows: 24 });
    expect(error).toHaveBeenCalledWith('[PtyService] Failed to create PTY:', 'Failed to create PTY');
  });

  it('drops clipboard files that no longer exist', async () => {
    const fake = installFakeNative();
    fake.files.set('/a.txt', 'x');
    fake.handlers.get_clipboard_files = () => ['/a.txt', '/gone.txt'];
    expect(await ClipboardService.readFilesFromClipboard()).toEqual(['/a.txt']);
  });

  it('reads the clipboard image as its size and PNG bytes, and null when there is none', async () => {
    const fake = installFakeNative();
    const png = [137, 80, 78, 71, 13, 10, 26, 10, 0, 255];
    fake.handlers.get_clipboard_image = () => ({ width: 7, height: 3, png: btoa(String.fromCharCode(...png)) });
    expect(await ClipboardService.readImageFromClipboard()).toEqual({ width: 7, height: 3, bytes: new Uint8Array(png) });
    fake.handlers.get_clipboard_image = () => null;
    expect(await ClipboardService.readImageFromClipboard()).toBeNull();
    fake.handlers.get_clipboard_image = () => {
      throw 'clipboard busy';
    };
    expect(await ClipboardService.readImageFromClipboard()).toBeNull();
  });
});

describe('global shortcuts', () => {
  it('re-registers both shortcuts and acts only on presses while this window has focus', async () => {
    const fake = installFakeNative();
    let focused = true;
    fake.handlers['plugin:global-shortcut|unregister_all'] = () => null;
    fake.handlers['plugin:global-shortcut|register'] = () => null;
    fake.handlers['plugin:window|is_focused'] = () => focused;
    const onNewWindow = vi.fn();
    const onOpenFolder = vi.fn();
    await HostService.registerShortcuts({ onNewWindow, onOpenFolder });
    expect(fake.calls.filter((c) => c.command.startsWith('plugin:global-shortcut')).map((c) => c.command)).toEqual([
      'plugin:global-shortcut|unregister_all',
      'plugin:global-shortcut|register',
    ]);
    expect(fake.callsOf('plugin:global-shortcut|register')[0]).toEqual({
      shortcuts: ['CommandOrControl+Shift+N', 'CommandOrControl+O'],
    });
    const press = async (shortcut: string, state = 'Pressed') => {
      fake.emit('global-shortcut', { shortcut, state });
      await new Promise((r) => setTimeout(r, 0));
    };
    await press('CommandOrControl+O');
    await press('CommandOrControl+O', 'Released');
    await press('CommandOrControl+Shift+N');
    focused = false;
    await press('CommandOrControl+Shift+N');
    expect(onOpenFolder).toHaveBeenCalledTimes(1);
    expect(onNewWindow).toHaveBeenCalledTimes(1);
    await HostService.unregisterShortcuts();
  });

  it('logs a failed registration and goes on', async () => {
    installFakeNative();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await HostService.registerShortcuts({ onNewWindow: () => {}, onOpenFolder: () => {} });
    expect(error.mock.calls[0][0]).toBe('Failed to register shortcuts:');
  });
});
