import { installFakeNative, settle, type FakeNative } from '../../../test/fake-native';

async function load() {
  vi.resetModules();
  const persist = await import('../persist');
  const ws = await import('../workspace-store');
  const recent = await import('../recent-store');
  const last = await import('../last-project');
  const host = await import('../../native/host-service');
  await host.HostService.initializeOs();
  await persist.whenHydrated(ws.useWorkspaceStore);
  await persist.whenHydrated(recent.useRecentStore);
  return { ...ws, ...recent, ...last };
}

const recentEntry = (path: string, lastOpened: number) => ({
  id: String(lastOpened),
  name: path.split('/').pop(),
  path,
  isGitRepo: false,
  lastOpened,
});

function seedRecent(paths: string[]) {
  const list = paths.map((p, i) => recentEntry(p, 1000 - i));
  window.localStorage.setItem('recent-projects-storage', JSON.stringify({ state: { recentProjects: list }, version: 1 }));
}

describe('recent projects', () => {
  beforeEach(() => installFakeNative());

  it('keeps at most ten, dropping the least recently opened', async () => {
    const { useRecentStore } = await load();
    const now = vi.spyOn(Date, 'now');
    for (let i = 1; i <= 11; i++) {
      now.mockReturnValue(1000 + i);
      useRecentStore.getState().addRecentProject(`/p/${i}`);
    }
    const paths = useRecentStore.getState().recentProjects.map((p) => p.path);
    expect(paths).toHaveLength(10);
    expect(paths[0]).toBe('/p/11');
    expect(paths).not.toContain('/p/1');
  });

  it('moves an existing path to the front and keeps its id', async () => {
    const { useRecentStore } = await load();
    const now = vi.spyOn(Date, 'now');
    now.mockReturnValue(1);
    useRecentStore.getState().addRecentProject('/p/a');
    now.mockReturnValue(2);
    useRecentStore.getState().addRecentProject('/p/b');
    now.mockReturnValue(3);
    useRecentStore.getState().addRecentProject('/p/a', true);
    const list = useRecentStore.getState().recentProjects;
    expect(list.map((p) => p.path)).toEqual(['/p/a', '/p/b']);
    expect(list[0]).toMatchObject({ id: '1', lastOpened: 3, isGitRepo: true });
  });

  it.each([
    ['/home/ada/code/quarn', 'quarn'],
    ['C:\\Users\\ada\\proj', 'proj'],
    ['/home/ada/code/', '/home/ada/code/'],
  ])('names %s as %s', async (path, name) => {
    const { useRecentStore } = await load();
    useRecentStore.getState().addRecentProject(path);
    expect(useRecentStore.getState().recentProjects[0].name).toBe(name);
  });

  it('lives in local storage, shared by all windows', async () => {
    const { useRecentStore } = await load();
    useRecentStore.getState().addRecentProject('/p/x');
    await settle();
    expect(JSON.parse(window.localStorage.getItem('recent-projects-storage')!).state.recentProjects[0].path).toBe('/p/x');
  });
});

describe('workspace', () => {
  let fake: FakeNative;

  it('setCurrentWorkspace names the project, leaves welcome mode and saves the last project', async () => {
    fake = installFakeNative();
    const { useWorkspaceStore } = await load();
    useWorkspaceStore.getState().setCurrentWorkspace('C:\\work\\demo');
    await settle();
    expect(useWorkspaceStore.getState()).toMatchObject({ workspaceName: 'demo', hasSwitchedWorkspace: 1 });
    expect(fake.lastProject).toBe('C:\\work\\demo');
  });

  it('restores the last project in the main window', async () => {
    fake = installFakeNative();
    fake.dirs.add('/work/a');
    fake.lastProject = '/work/a';
    seedRecent(['/work/a']);
    const { useWorkspaceStore, useRecentStore } = await load();
    await useWorkspaceStore.getState().initializeWorkspace();
    expect(useWorkspaceStore.getState()).toMatchObject({ currentWorkspace: '/work/a', workspaceName: 'a', hasSwitchedWorkspace: 1 });
    expect(useRecentStore.getState().recentProjects[0].path).toBe('/work/a');
  });

  it('falls back to the default folder when the last project was deleted, and forgets it', async () => {
    fake = installFakeNative();
    fake.dirs.add('/work/kept');
    fake.lastProject = '/work/gone';
    seedRecent(['/work/gone', '/work/kept']);
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const { useWorkspaceStore, useRecentStore } = await load();
    await useWorkspaceStore.getState().initializeWorkspace();
    expect(useWorkspaceStore.getState()).toMatchObject({
      currentWorkspace: '/home/ada/QuarnProject',
      workspaceName: '',
      hasSwitchedWorkspace: 0,
    });
    expect(useRecentStore.getState().recentProjects.map((p) => p.path)).toEqual(['/work/kept']);
    expect(fake.dirs.has('/home/ada/QuarnProject')).toBe(true);
  });

  it('uses the default folder when the recent list is empty, even with a last project', async () => {
    fake = installFakeNative();
    fake.dirs.add('/work/a');
    fake.lastProject = '/work/a';
    const { useWorkspaceStore } = await load();
    await useWorkspaceStore.getState().initializeWorkspace();
    expect(useWorkspaceStore.getState().hasSwitchedWorkspace).toBe(0);
    expect(useWorkspaceStore.getState().currentWorkspace).toBe('/home/ada/QuarnProject');
  });

  it('never restores the last project in a second window', async () => {
    fake = installFakeNative({ label: 'NewWindow-1' });
    fake.dirs.add('/work/a');
    fake.lastProject = '/work/a';
    seedRecent(['/work/a']);
    const { useWorkspaceStore } = await load();
    await useWorkspaceStore.getState().initializeWorkspace();
    expect(useWorkspaceStore.getState().currentWorkspace).toBe('/home/ada/QuarnProject');
    expect(fake.callsOf('get_last_project')).toHaveLength(0);
  });

  it('keeps the workspace of a reloaded window', async () => {
    fake = installFakeNative();
    window.sessionStorage.setItem(
      'workspace-storage',
      JSON.stringify({ state: { currentWorkspace: '/work/b', workspaceName: 'b', hasSwitchedWorkspace: 1 }, version: 1 }),
    );
    const { useWorkspaceStore } = await load();
    await useWorkspaceStore.getState().initializeWorkspace();
    expect(useWorkspaceStore.getState().currentWorkspace).toBe('/work/b');
    expect(fake.callsOf('get_last_project')).toHaveLength(0);
  });

  it('a project chosen while the start-up still looks for one is kept', async () => {
    fake = installFakeNative();
    fake.dirs.add('/work/a');
    fake.dirs.add('/work/chosen');
    for (const lastProject of [null, '/work/a']) {
      fake.lastProject = lastProject;
      seedRecent(['/work/a']);
      const { useWorkspaceStore } = await load();
      // The user opens a project while the start-up's native calls are still on their way.
      fake.handlers.get_last_project = () => {
        useWorkspaceStore.getState().setCurrentWorkspace('/work/chosen');
        return lastProject;
      };
      await useWorkspaceStore.getState().initializeWorkspace();
      expect(useWorkspaceStore.getState()).toMatchObject({ currentWorkspace: '/work/chosen', workspaceName: 'chosen', hasSwitchedWorkspace: 1 });
      window.sessionStorage.clear();
    }
  });

  it('activateWorkspace ends welcome mode in the default folder once', async () => {
    fake = installFakeNative();
    const { useWorkspaceStore } = await load();
    await useWorkspaceStore.getState().initializeWorkspace();
    useWorkspaceStore.getState().activateWorkspace();
    expect(useWorkspaceStore.getState()).toMatchObject({ hasSwitchedWorkspace: 1, workspaceName: 'QuarnProject' });
  });
});

describe('last project and default folder', () => {
  it.each([
    ['the native answer wins', '/n', '/l', '/n'],
    ['a blank native answer falls back to local storage', '  ', '/l', '/l'],
    ['nothing anywhere gives null', null, null, null],
  ])('%s', async (_name, native, local, expected) => {
    const fake = installFakeNative();
    fake.lastProject = native;
    if (local) window.localStorage.setItem('last-project-storage', local);
    const { getLastProject } = await load();
    expect(await getLastProject()).toBe(expected);
  });

  it('a failing native read falls back to local storage', async () => {
    const fake = installFakeNative();
    fake.handlers.get_last_project = () => {
      throw 'Failed to read last project: broken';
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    window.localStorage.setItem('last-project-storage', '/l');
    const { getLastProject } = await load();
    expect(await getLastProject()).toBe('/l');
  });

  it.each([
    ['', false],
    ['   ', false],
    ['/home/ada', true],
    ['/nowhere', false],
  ])('checkPathExists(%j) is %s', async (path, expected) => {
    installFakeNative();
    const { checkPathExists } = await load();
    expect(await checkPathExists(path)).toBe(expected);
  });

  it('a file is not a project folder', async () => {
    const fake = installFakeNative();
    fake.files.set('/home/ada/notes.txt', 'x');
    const { checkPathExists } = await load();
    expect(await checkPathExists('/home/ada/notes.txt')).toBe(false);
  });

  it('creates the default folder once, and retries a failed creation at the next call', async () => {
    const fake = installFakeNative();
    let fail = true;
    fake.handlers.create_directory = ({ dirPath }) => {
      if (fail) throw 'Failed to create directory: denied';
      fake.dirs.add(dirPath as string);
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { getHomeDir } = await load();
    expect(await getHomeDir()).toBe('/home/ada/QuarnProject');
    fail = false;
    expect(await getHomeDir()).toBe('/home/ada/QuarnProject');
    expect(await getHomeDir()).toBe('/home/ada/QuarnProject');
    expect(fake.callsOf('create_directory')).toHaveLength(2);
    expect(fake.callsOf('plugin:path|resolve_directory')).toHaveLength(1);
  });

  it('joins the default folder with a backslash on Windows', async () => {
    installFakeNative({ platform: 'windows', home: 'C:\\Users\\ada' });
    const { getHomeDir } = await load();
    expect(await getHomeDir()).toBe('C:\\Users\\ada\\QuarnProject');
  });
});
