// The Files view following the agent, over a real temporary workspace and snapshot store: the
// last round's marks and nodes, the nodes of deleted files, the reloads after a round, and a row's
// round diff across the chat's sessions.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { installFakeNative, type FakeNative } from '../../test/fake-native';
import { ClaudeCodeAgent } from '../../shell/agents/agents';
import { appEvents } from '../../shell/app/app-events';
import { useWorkerStore } from '../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { SnapshotService } from '../../review/store/snapshot-service';
import { useSessionStore } from '../../chat/session/session-store';
import { selectFilteredNodes, useFileTreeStore, initialFileTreeFields } from '../filetree/file-tree-store';
import { FileTreePanel } from '../filetree/FileTreePanel';
import { loadChildren } from '../filetree/file-ops';
import { usePanelTabs } from '../tabs/tab-store';
import { startPanelReactions } from '../reactions';

let home: string;
let ws: string;
let fake: FakeNative;

const session = (id: string) => ({ id, agentId: 'claude-code', status: 'running' as const, instanceId: 'i1' });

beforeEach(() => {
  home = mkdtempSync(join(tmpdir(), 'quarn-home-'));
  ws = join(home, 'proj');
  mkdirSync(ws);
  fake = installFakeNative({ home });
  const entries = (path: string) =>
    readdirSync(path, { withFileTypes: true }).map((d) => ({ name: d.name, isDirectory: d.isDirectory(), isFile: d.isFile(), isSymlink: d.isSymbolicLink() }));
  Object.assign(fake.handlers, {
    'plugin:fs|read_dir': ({ path }: Record<string, unknown>) => entries(path as string),
    read_file: ({ filePath }: Record<string, unknown>) => readFileSync(filePath as string, 'utf8'),
    write_file: ({ filePath, content }: Record<string, unknown>) => writeFileSync(filePath as string, content as string),
    file_exists: ({ path }: Record<string, unknown>) => existsSync(path as string),
    create_directory: ({ dirPath }: Record<string, unknown>) => void mkdirSync(dirPath as string, { recursive: true }),
    delete_file: ({ filePath }: Record<string, unknown>) => unlinkSync(filePath as string),
    read_directory_async: ({ dirPath }: Record<string, unknown>) => readdirSync(dirPath as string),
  });
  useWorkspaceStore.setState({ currentWorkspace: ws, workspaceName: 'proj' });
  useWorkerStore.setState({ workers: [{ id: 'w1', agent: ClaudeCodeAgent, session: session('s1'), status: 'available' }], currentWorkerId: 'w1' });
  useFileTreeStore.setState({ ...initialFileTreeFields() });
  usePanelTabs.setState({ fileTreeOpen: true });
});

afterEach(() => {
  cleanup();
  rmSync(home, { recursive: true, force: true });
});

const put = (rel: string, text: string) => {
  mkdirSync(dirname(join(ws, rel)), { recursive: true });
  writeFileSync(join(ws, rel), text);
};

// One agent round of session s1 as the edit tracking files it: the desktop's copy of each file
// before its change (none for a new file), then the change, then the snapshot.
async function agentRound(messageId: string, position: number, edits: Record<string, string | null>, sessionId = 's1') {
  const backups: Record<string, string> = {};
  const copies = join(home, 'copies');
  mkdirSync(copies, { recursive: true });
  const svc = new SnapshotService(ws, sessionId);
  await svc.init();
  for (const [rel, text] of Object.entries(edits)) {
    const path = `${ws}/${rel}`;
    // The copy goes where the store reads the desktop's copies from.
    const history = join(dirname(dirname(await svc.indexPath())), '..', 'fileHistory');
    mkdirSync(history, { recursive: true });
    if (existsSync(path)) {
      const copy = join(history, `${rel.replace(/\//g, '_')}-${messageId}`);
      writeFileSync(copy, readFileSync(path));
      backups[path] = copy;
    } else backups[path] = '';
    if (text === null) unlinkSync(path);
    else put(rel, text);
  }
  await svc.createSnapshot({ messageId, messagePosition: position, trackedFiles: Object.keys(backups), originalFileBackups: backups });
}

const node = (rel: string) => useFileTreeStore.getState().nodes[`${ws}/${rel}`];
const marks = () =>
  Object.values(useFileTreeStore.getState().nodes)
    .filter((n) => n.snapshotStatus && n.snapshotStatus !== 'unchanged')
    .map((n) => `${n.relativePath} ${n.snapshotStatus}${n.diffStats ? ` +${n.diffStats.additions} -${n.diffStats.deletions}` : ''}`)
    .sort();

async function mountTree() {
  render(<FileTreePanel />);
  await waitFor(() => expect(useFileTreeStore.getState().rootId).toBe(ws));
}

describe('the Files view follows the last round', () => {
  it('marks created, modified and deleted files, adds a node for a file the tree does not list, and filters to them', async () => {
    put('src/a.txt', 'one\ntwo\n');
    put('gone.txt', 'g1\ng2\n');
    put('keep.txt', 'k\n');
    put('a/b/c/d/deep.txt', 'x\n');
    await mountTree();
    expect(marks()).toEqual([]);
    // The round: a modified file, a created one in a listed folder and one in a folder the tree
    // has not read yet, and a deletion.
    await agentRound('m1', 1, { 'src/a.txt': 'one\nTWO\nthree\n', 'src/new.txt': 'n1\nn2\n', 'a/b/c/d/fresh.txt': 'f\n', 'gone.txt': null });
    await act(async () => appEvents.emit('chat:round-complete', { sessionId: 's1' }));
    await waitFor(() =>
      expect(marks()).toEqual(['a/b/c/d/fresh.txt created +1 -0', 'src modified', 'src/a.txt modified +2 -1', 'src/new.txt created +2 -0']),
    );
    // The created file in a folder the tree had not read is there, and its folder's expansion
    // still reads the folder, keeping the file's mark.
    expect(node('a/b/c/d').children).toEqual([]);
    await act(async () => loadChildren(`${ws}/a/b/c/d`));
    expect(node('a/b/c/d').children!.map((id) => useFileTreeStore.getState().nodes[id].name)).toEqual(['deep.txt', 'fresh.txt']);
    expect(node('a/b/c/d/fresh.txt').snapshotStatus).toBe('created');
    const srcChildren = node('src').children!.map((id) => useFileTreeStore.getState().nodes[id]?.name);
    expect(srcChildren).toEqual(['a.txt', 'new.txt']);
    // A deleted file is not added as a node (deleted files are not shown).
    expect(node('gone.txt')?.snapshotStatus).not.toBe('deleted');
    const s = useFileTreeStore.getState();
    const shown = selectFilteredNodes({ ...s, hideUnchanged: true });
    expect(Object.values(shown).map((n) => n.relativePath).sort()).toEqual(['', 'a', 'a/b', 'a/b/c', 'a/b/c/d', 'a/b/c/d/fresh.txt', 'src', 'src/a.txt', 'src/new.txt']);
    // The row's counts open the file's round diff.
    const opened: unknown[] = [];
    const off = appEvents.on('filetree:open-round-diff', (d) => opened.push(d));
    fireEvent.click(screen.getByText('src'));
    await waitFor(() => expect(screen.getAllByTitle('Click to view diff').length).toBeGreaterThan(0));
    fireEvent.click(screen.getAllByTitle('Click to view diff')[0]);
    off();
    expect(opened).toEqual([{ path: `${ws}/src/a.txt` }]);
  });

  it('reloads the tree after a round, so a deleted row goes and a created one comes, and keeps the marks across the reload', async () => {
    put('gone.txt', 'g\n');
    put('keep.txt', 'k\n');
    await mountTree();
    await agentRound('m1', 1, { 'gone.txt': null, 'made.txt': 'm\n', 'keep.txt': 'K\n' });
    await act(async () => appEvents.emit('chat:round-complete', { sessionId: 's1' }));
    await waitFor(() => expect(node('gone.txt')).toBeUndefined());
    await waitFor(() => expect(marks()).toEqual(['keep.txt modified +1 -1', 'made.txt created +1 -0']));
    // A later reload lists the same files and keeps their marks until they are computed again.
    let afterReload: string[] | undefined;
    const off = useFileTreeStore.subscribe((now, prev) => {
      if (prev.isLoading && !now.isLoading) afterReload = marks();
    });
    await act(async () => appEvents.emit('filetree:refresh'));
    await waitFor(() => expect(afterReload).toBeDefined());
    off();
    expect(afterReload).toEqual(['keep.txt modified +1 -1', 'made.txt created +1 -0']);
  });

  it('clears the marks for a new session of the worker and computes that session\'s', async () => {
    put('a.txt', 'a\n');
    put('b.txt', 'b\n');
    await agentRound('m1', 1, { 'a.txt': 'A\n' });
    await agentRound('m9', 1, { 'b.txt': 'b\nb2\n' }, 's2');
    await mountTree();
    await waitFor(() => expect(marks()).toEqual(['a.txt modified +1 -1']));
    await act(async () => useWorkerStore.getState().updateWorker({ id: 'w1', session: session('s2') }));
    await waitFor(() => expect(marks()).toEqual(['b.txt modified +1 -0']));
  });

  // The agent started again under the same chat: the new session records its rounds in an index of
  // its own, and the chat's chain leads to the rounds before. The marks are the chat's last round's,
  // whichever session made it.
  it('after a new session took the chat over, marks the last round of the chat, before and after its first round', async () => {
    put('a.txt', 'a\n');
    await agentRound('m1', 1, { 'a.txt': 'A\n' });
    await mountTree();
    await waitFor(() => expect(marks()).toEqual(['a.txt modified +1 -1']));
    const again = { ...session('s2'), snapshotChain: [{ sessionId: 's2', from: 3 }, { sessionId: 's1', from: 0 }] };
    await act(async () => useWorkerStore.getState().updateWorker({ id: 'w1', session: again }));
    await act(async () => appEvents.emit('chat:round-complete', { sessionId: 's2' }));
    await waitFor(() => expect(marks()).toEqual(['a.txt modified +1 -1']));
    // Its first round (the chat's fourth message, its own second) creates a file the tree has not listed.
    await agentRound('m4', 1, { 'b.txt': 'b1\nb2\n' }, 's2');
    await act(async () => appEvents.emit('chat:round-complete', { sessionId: 's2' }));
    await waitFor(() => expect(marks()).toEqual(['b.txt created +2 -0']));
    expect(node('b.txt')?.snapshotStatus).toBe('created');
  });
});

// A row's counts open the file's round diff through the page's reactions, for the active session.
describe('the round diff of a file row', () => {
  // After a new session took the chat over, the diff is the file's newest change in the chat,
  // whichever session made it.
  it.each<{ name: string; later: Record<string, string>; oldText: string; newText: string }>([
    { name: 'a file only the earlier session changed', later: {}, oldText: 'a\n', newText: 'A\n' },
    { name: 'a file both sessions changed', later: { 'a.txt': 'A2\n' }, oldText: 'A\n', newText: 'A2\n' },
  ])('after a new session took the chat over: $name', async ({ later, oldText, newText }) => {
    put('a.txt', 'a\n');
    put('b.txt', 'b\n');
    await agentRound('m1', 1, { 'a.txt': 'A\n' });
    await agentRound('m4', 1, { 'b.txt': 'B\n', ...later }, 's2');
    const again = { ...session('s2'), snapshotChain: [{ sessionId: 's2', from: 3 }, { sessionId: 's1', from: 0 }] };
    useSessionStore.setState({ activeSession: again });
    usePanelTabs.setState({ tabs: [], activeTabId: '' });
    const stop = startPanelReactions();
    try {
      const path = `${ws}/a.txt`;
      await act(async () => appEvents.emit('filetree:open-round-diff', { path }));
      await waitFor(() => expect(usePanelTabs.getState().tabs).toHaveLength(1));
      const tab = usePanelTabs.getState().tabs[0];
      expect(usePanelTabs.getState().activeTabId).toBe(tab.id);
      expect(tab.toolCall?.content).toEqual([{ type: 'diff', oldText, newText, path }]);
    } finally {
      stop();
      useSessionStore.setState({ activeSession: undefined });
    }
  });
});

describe('deleted files leave the tree', () => {
  it('removes a node once per quiet window, keeps a marked one while the session streams, and drops paths outside the workspace', async () => {
    put('x.txt', 'x\n');
    put('y.txt', 'y\n');
    await mountTree();
    // The last round marks y.txt (the marks and the tree's reload after the round both done).
    let reloaded = false;
    const off = useFileTreeStore.subscribe((now, prev) => {
      if (prev.isLoading && !now.isLoading) reloaded = true;
    });
    await agentRound('m1', 1, { 'y.txt': 'Y\n' });
    await act(async () => appEvents.emit('chat:round-complete', { sessionId: 's1' }));
    await waitFor(() => {
      expect(reloaded).toBe(true);
      expect(marks()).toEqual(['y.txt modified +1 -1']);
    });
    off();
    const deleted = (rel: string, base = ws) => act(async () => fake.emit('file-deleted', { sessionId: 's1', filePath: `${base}/${rel}`, isDeleted: true, success: true }));
    await waitFor(() => expect(node('x.txt')).toBeTruthy());
    await deleted('x.txt');
    expect(node('x.txt')).toBeUndefined();
    // Listed again (a reload) and reported again within five seconds: handled already.
    const again = { id: `${ws}/x.txt`, path: `${ws}/x.txt`, name: 'x.txt', relativePath: 'x.txt', isDirectory: false };
    await act(async () => useFileTreeStore.getState().addNode(again));
    await deleted('x.txt');
    expect(node('x.txt')).toBeTruthy();
    // While the session streams, a node the last round marked stays.
    await act(async () => useWorkerStore.getState().updateWorker({ id: 'w1', status: 'streaming' }));
    await deleted('y.txt');
    expect(node('y.txt')).toBeTruthy();
    await act(async () => useWorkerStore.getState().updateWorker({ id: 'w1', status: 'available' }));
    await deleted('y.txt');
    expect(node('y.txt')).toBeUndefined();
    await deleted('x.txt', '/elsewhere');
    expect(useFileTreeStore.getState().rootId).toBe(ws);
  });

  it('reloads the tree 500 ms after the window regains focus', async () => {
    await mountTree();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      let refreshes = 0;
      const off = appEvents.on('filetree:refresh', () => refreshes++);
      await act(async () => appEvents.emit('window:focus'));
      await act(async () => void (await vi.advanceTimersByTimeAsync(499)));
      expect(refreshes).toBe(0);
      await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
      expect(refreshes).toBe(1);
      off();
    } finally {
      vi.useRealTimers();
    }
  });
});
