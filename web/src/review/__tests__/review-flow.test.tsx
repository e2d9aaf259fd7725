// The edit review in a chat panel against a stand-in desktop whose file commands work on an
// in-memory tree: the agent's writes come as the desktop reports them (a copy, then the write),
// and each flow is checked on the workspace's bytes, the conversation and the agent commands.
import { act, cleanup, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { useOpenMultiDiff } from '../edits/open-review';
import { toast } from 'sonner';
import { installFakeNative, type FakeNative } from '../../test/fake-native';
import { ClaudeCodeAgent } from '../../shell/agents/agents';
import { useAgentStore } from '../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { ChatPanel } from '../../chat/views/ChatPanel';
import { ReviewController } from '../edits/review-controller';
import { reviewPanels, useMessageDiffStore, useMessageHistoryStore, useReviewTabs } from '../stores';
import { appEvents } from '../../shell/app/app-events';
import { handleGitInstallCompleted } from '../../shell/app/git-install-handler';
import { ReviewPanel } from '../views/ReviewPanel';
import { SnapshotService } from '../store/snapshot-service';
import { loadHistoryItem } from '../../chat/history/load-history';
import { MemoryFiles } from './memory-files';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const HOME = '/home/ada';
const WS = '/home/ada/project';
const worker: WorkerRecord = { id: 'claude-code-default', agent: ClaudeCodeAgent, removable: false };

// Each test's session has an id of its own. The conversation store, the review panels and the
// index locks are the page's, and an earlier test's panel may still be at work after that test
// ended (a summary waiting between its retries): under load it would add its card to the next
// test's list.
let sessions = 0;
let SID = '';
// The session the agent's updates and the desktop's reports name: SID until a new session takes
// the conversation over.
let LIVE = '';

function setup(tree: Record<string, string>) {
  SID = `s${++sessions}`;
  LIVE = SID;
  const fake = installFakeNative({ home: HOME });
  const mem = new MemoryFiles(HOME, WS);
  mem.seed(tree);
  Object.assign(fake.handlers, mem.handlers());
  const turns: (() => void)[] = [];
  fake.handlers.service_initialize_agent = () => ({ protocolVersion: 1, _meta: { 'quarn/agentInstanceId': 'inst-1' } });
  fake.handlers.service_new_session = () => ({ sessionId: SID });
  fake.handlers.start_file_watchers = () => null;
  fake.handlers.stop_file_watchers = () => null;
  fake.handlers.service_prompt = () => new Promise<void>((resolve) => turns.push(resolve));
  fake.handlers.service_cancel = () => null;
  fake.handlers.service_revert_to_message = () => ({ success: true });
  fake.handlers.service_get_session_modes = () => null;
  useWorkspaceStore.setState({ currentWorkspace: WS, hasSwitchedWorkspace: 1 });
  useWorkerStore.setState({ workers: [{ ...worker }], currentWorkerId: worker.id });
  useAgentStore.setState({ agents: [ClaudeCodeAgent] });
  useMessageHistoryStore.setState({ actions: {} });
  useMessageDiffStore.getState().clearAll();
  useReviewTabs.setState({ tabs: [], activeId: undefined });
  render(
    <>
      <ChatPanel worker={worker} visible bindHandle={() => {}} onFirstMessage={() => {}} />
      <ReviewPanel />
    </>,
  );
  return { fake, mem, turns };
}

const update = (fake: FakeNative, u: Record<string, unknown>) =>
  act(() => fake.emit('agent-session-update', { agentId: 'claude-code', response: { sessionId: LIVE, update: u } }));
const say = (fake: FakeNative, text: string) => update(fake, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } });

// One edit tool call of the agent, written through the desktop: a copy of each file before its
// change ("NEW" for a file that did not exist), then the write; a deletion is reported after it.
async function agentEdits(fake: FakeNative, mem: MemoryFiles, id: string, edits: Record<string, string | null>) {
  const paths = Object.keys(edits).map((rel) => `${WS}/${rel}`);
  await update(fake, { sessionUpdate: 'tool_call', toolCallId: id, kind: 'edit', title: 'Edit', status: 'in_progress', locations: paths.map((path) => ({ path })) });
  for (const [rel, text] of Object.entries(edits)) {
    const filePath = `${WS}/${rel}`;
    if (text === null) {
      await mem.deleteFile(filePath);
      await act(async () => fake.emit('file-deleted', { sessionId: LIVE, filePath, isDeleted: true, success: true, source: 'agent' }));
      continue;
    }
    const copy = await mem.desktopBackup(rel, LIVE);
    await act(async () =>
      fake.emit('file-backup-created', {
        sessionId: LIVE,
        filePath,
        toolCallId: id,
        backupType: copy ? 'EDIT' : 'NEW',
        backupFilePath: copy || null,
        success: true,
        source: 'agent',
      }),
    );
    await mem.createDirectory(filePath.slice(0, filePath.lastIndexOf('/')));
    await mem.writeFile(filePath, text);
  }
  await update(fake, { sessionUpdate: 'tool_call_update', toolCallId: id, status: 'completed' });
}

// An edit tool call of the agent that ends the turn with the desktop's report of its backup not
// sent yet; `report()` sends it.
async function editReportedLate(fake: FakeNative, mem: MemoryFiles, turns: (() => void)[], id: string, rel: string, text: string) {
  const filePath = `${WS}/${rel}`;
  const copy = await mem.desktopBackup(rel, SID);
  await update(fake, { sessionUpdate: 'tool_call', toolCallId: id, kind: 'edit', title: 'Edit', status: 'in_progress', locations: [{ path: filePath }] });
  await mem.writeFile(filePath, text);
  await update(fake, { sessionUpdate: 'tool_call_update', toolCallId: id, status: 'completed' });
  await say(fake, 'Done.');
  await endTurn(turns);
  return () =>
    act(async () =>
      fake.emit('file-backup-created', { sessionId: SID, filePath, toolCallId: id, backupType: 'EDIT', backupFilePath: copy, success: true, source: 'agent' }),
    );
}

async function send(text: string) {
  await waitFor(() => expect(screen.getByTestId('session-status').dataset.status).toBe('available'));
  const box = screen.getByTestId('composer-input');
  fireEvent.change(box, { target: { value: text } });
  fireEvent.keyDown(box, { key: 'Enter' });
  await waitFor(() => expect(screen.getByTestId('stop-button')).toBeTruthy());
}

async function endTurn(turns: (() => void)[]) {
  await act(async () => turns.shift()!());
}

const cards = () => screen.queryAllByTestId('edit-summary');
const rows = (card: HTMLElement) =>
  within(card)
    .getAllByTestId('edit-summary-file')
    .map((r) => `${r.dataset.filePath!.slice(WS.length + 1)} +${r.dataset.additions} -${r.dataset.deletions}`);

// The desktop writes no `rel` (until the answered function is called).
function refuseWrite(t: ReturnType<typeof setup>, rel: string): () => void {
  const write = t.fake.handlers.write_file;
  t.fake.handlers.write_file = (a) => {
    if (a.filePath === `${WS}/${rel}`) throw `Failed to write file ${WS}/${rel}: Permission denied (os error 13)`;
    return write(a);
  };
  return () => void (t.fake.handlers.write_file = write);
}

// One round of the agent: the prompt, its edits, "ok", the end of the turn, and the chat's
// `cardCount`th card, the round's.
async function agentRound(t: ReturnType<typeof setup>, prompt: string, id: string, edits: Record<string, string | null>, cardCount: number) {
  await send(prompt);
  await agentEdits(t.fake, t.mem, id, edits);
  await say(t.fake, 'ok');
  await endTurn(t.turns);
  await waitFor(() => expect(cards()).toHaveLength(cardCount));
}

async function confirmDialog() {
  await waitFor(() => expect(screen.getByTestId('restore-dialog')).toBeTruthy());
  fireEvent.click(screen.getByTestId('restore-confirm'));
}

// The review of the panel that holds `sessionId`.
const reviewOf = (sessionId: string) => reviewPanels.get(sessionId) as ReviewController;

const composerText = () => (screen.getByTestId('composer-input') as HTMLTextAreaElement).value;

// Restore Checkpoint on the `n`th user message, confirmed; resolves once its prompt is back in the composer.
async function restoreMessage(n: number, prompt: string) {
  const user = screen.getAllByTestId('message').filter((m) => m.dataset.role === 'user')[n];
  fireEvent.click(within(user).getByTestId('message-restore'));
  await confirmDialog();
  await waitFor(() => expect(composerText()).toBe(prompt));
}
const restoreFirstMessage = (prompt: string) => restoreMessage(0, prompt);

// A panel after one round that changed a.txt: the panel above the composer listed it while the
// turn ran, and the round's card is filed.
async function roundOfA() {
  const rig = setup({ 'a.txt': 'a\n' });
  await send('one');
  await agentEdits(rig.fake, rig.mem, 't1', { 'a.txt': 'A\n' });
  await say(rig.fake, 'ok');
  await waitFor(() => expect(screen.getByTestId('edits-panel').dataset.fileCount).toBe('1'));
  await endTurn(rig.turns);
  await waitFor(() => expect(cards()).toHaveLength(1));
  // The panel of the ended turn has faded out.
  await waitFor(() => expect(screen.queryByTestId('edits-panel')).toBeNull());
  return rig;
}

describe('edit review in the chat', () => {
  it('summarises each round, keeps it on the next send, and Restore Checkpoint gives the first tree and text back', async () => {
    const { fake, mem, turns } = setup({ 'a.txt': 'a\n', 'keep.txt': 'k\n' });
    await send('first prompt');
    await say(fake, 'Editing.');
    await agentEdits(fake, mem, 't1', { 'a.txt': 'a\nb\n', 'n.txt': 'n1\nn2\n' });
    await say(fake, 'Done.');
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(1));
    expect(rows(cards()[0])).toEqual(['a.txt +1 -0', 'n.txt +2 -0']);

    // The next prompt keeps what is pending first and writes one keep-all action.
    await send('second prompt');
    expect(useMessageHistoryStore.getState().actions[SID]?.map((a) => `${a.type} ${a.fileCount}`)).toEqual(['keep-all 2']);
    expect((await new SnapshotService(WS, SID, mem).getPendingPaths()).paths).toEqual([]);
    // The turn ends on an edit with no text after it: it still gets its snapshot and its card.
    await agentEdits(fake, mem, 't2', { 'a.txt': 'a\nb\nc\n', 'n.txt': null });
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(2));
    expect(rows(cards()[1])).toEqual(['a.txt +1 -0', 'n.txt +0 -3']);
    expect(mem.tree()).toEqual({ 'a.txt': 'a\nb\nc\n', 'keep.txt': 'k\n' });

    await restoreFirstMessage('first prompt');
    expect(mem.tree()).toEqual({ 'a.txt': 'a\n', 'keep.txt': 'k\n' });
    expect(screen.queryAllByTestId('message')).toHaveLength(0);
    expect(fake.callsOf('service_revert_to_message')).toEqual([{ sessionId: SID, claudeSessionId: SID, cwd: WS, messagePosition: 0 }]);
  });

  // Restore Checkpoint goes on past a file it cannot put back and says in the chat which files
  // stayed as they were, and why; the toast alone would be gone in seconds, and a silent success
  // would leave the user believing the workspace is back.
  it.each([
    {
      name: 'a file the desktop will not write',
      spoil: (t: ReturnType<typeof setup>) => {
        const write = t.fake.handlers.write_file;
        t.fake.handlers.write_file = (a) => {
          if (a.filePath === `${WS}/a.txt`) throw `Failed to write file ${WS}/a.txt: Permission denied`;
          return write(a);
        };
      },
      tree: { 'a.txt': 'A\n', 'b.txt': 'b\n' },
      said: /^One file was not restored to the checkpoint:\s*a\.txt: Failed to write file \S+\/a\.txt: Permission denied\s*$/,
    },
    {
      name: 'an edit history that cannot be read',
      spoil: async (t: ReturnType<typeof setup>) => {
        const store = new SnapshotService(WS, SID, t.mem);
        await t.mem.writeFile(await store.indexPath(), '{"sessionId": "s", "snap');
      },
      tree: { 'a.txt': 'A\n', 'b.txt': 'B\n' },
      said: /^The checkpoint's files were not restored: The edit history of this session cannot be read/,
    },
  ])("$name: the chat says which files the restore did not put back, and why", async ({ spoil, tree, said }) => {
    const t = setup({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    await send('one');
    await agentEdits(t.fake, t.mem, 't1', { 'a.txt': 'A\n', 'b.txt': 'B\n' });
    await say(t.fake, 'ok');
    await endTurn(t.turns);
    await waitFor(() => expect(cards()).toHaveLength(1));
    await spoil(t);
    await restoreFirstMessage('one');
    const messages = screen.queryAllByTestId('message');
    expect(messages.map((m) => m.dataset.role)).toEqual(['assistant']);
    expect(messages[0].textContent).toMatch(said);
    expect(t.mem.tree()).toEqual(tree);
  });

  // A restore that could not put a file back keeps that file's entries for a second try. The message
  // sent again is answered at the position the cut answer had, under its message id (the chat's
  // note about the file takes no position): the new round is a round of its own all the same,
  // which its card, the panel above the composer, Undo and Stop see, and a second restore still
  // puts the kept file back.
  it.each([
    {
      name: 'Undo on its card',
      streaming: false,
      finish: async () => {
        // The first round's card, and the new round's.
        await waitFor(() => expect(cards()).toHaveLength(2));
        expect(rows(cards()[1])).toEqual(['g.txt +1 -0']);
        const told = vi.spyOn(toast, 'success');
        fireEvent.click(within(cards()[1]).getByTestId('edit-summary-undo'));
        await confirmDialog();
        await waitFor(() => expect(told).toHaveBeenCalledWith('Files restored successfully'));
      },
    },
    {
      name: 'Stop during its turn',
      streaming: true,
      finish: async () => {
        fireEvent.click(screen.getByTestId('stop-button'));
        await waitFor(() => expect(screen.queryByTestId('stop-button')).toBeNull());
      },
    },
  ])("a round sent again after a restore that could not put a file back is its own: $name puts it back", async ({ streaming, finish }) => {
    const t = setup({ 'a.txt': 'a\n', 'f.txt': 'f\n' });
    await send('one');
    await agentEdits(t.fake, t.mem, 't1', { 'a.txt': 'A\n' });
    await say(t.fake, 'ok');
    await endTurn(t.turns);
    await send('two');
    await agentEdits(t.fake, t.mem, 't2', { 'f.txt': 'F\n' });
    await say(t.fake, 'Done.');
    await endTurn(t.turns);
    await waitFor(() => expect(cards()).toHaveLength(2));
    await send('three');
    await say(t.fake, 'ok');
    await endTurn(t.turns);
    const write = t.fake.handlers.write_file;
    t.fake.handlers.write_file = (a) => {
      if (a.filePath === `${WS}/f.txt`) throw `Failed to write file ${WS}/f.txt: Permission denied`;
      return write(a);
    };
    await restoreMessage(1, 'two');
    expect(t.mem.tree()).toEqual({ 'a.txt': 'A\n', 'f.txt': 'F\n' });
    await send('two');
    await agentEdits(t.fake, t.mem, 't3', { 'g.txt': 'g\n' });
    await say(t.fake, 'Created g.txt.');
    // The panel above the composer lists the new round alone.
    await waitFor(() => expect(screen.getByTestId('edits-panel').dataset.fileCount).toBe('1'));
    const held = (await new SnapshotService(WS, SID, t.mem).loadIndex(true)).snapshots;
    const answer = held[held.length - 1];
    expect(held.filter((x) => x.messageId === answer.messageId).length).toBe(2);
    expect([answer.accepted, Object.keys(answer.files)]).toEqual([false, [`${WS}/g.txt`]]);
    if (!streaming) await endTurn(t.turns);
    await finish();
    await waitFor(() => expect(t.mem.tree()).toEqual({ 'a.txt': 'A\n', 'f.txt': 'F\n' }));
    // Once the desktop writes f.txt again, Restore Checkpoint on the message puts it back.
    t.fake.handlers.write_file = write;
    await restoreMessage(1, 'two');
    expect(t.mem.tree()).toEqual({ 'a.txt': 'A\n', 'f.txt': 'f\n' });
  });

  // A file the agent created, in a folder that refuses its deletion (made immutable) or cannot be
  // searched (`chmod a-x`: the desktop's `file_exists` then answers false for the file that is
  // there): each step that puts the round back names the file at the end of the chat with the
  // reason, says "restored" only of what it put back, shows as undone and writes into its action
  // only what it put back, and leaves the file's change waiting; once the folder lets go, the
  // card's Undo removes it.
  const H = `${WS}/sub/h.txt`;
  const locks = [
    {
      lock: 'refuses its deletion',
      reason: 'Operation not permitted \\(os error 1\\)',
      close: (t: ReturnType<typeof setup>) => {
        const remove = t.fake.handlers.delete_file;
        t.fake.handlers.delete_file = (a) => {
          if (a.filePath === H) throw `Failed to delete file ${H}: Operation not permitted (os error 1)`;
          return remove(a);
        };
        return () => void (t.fake.handlers.delete_file = remove);
      },
    },
    {
      lock: 'cannot be searched',
      reason: 'Permission denied \\(os error 13\\)',
      close: (t: ReturnType<typeof setup>) => {
        t.mem.unsearchable.add(`${WS}/sub`);
        return () => void t.mem.unsearchable.delete(`${WS}/sub`);
      },
    },
  ];
  it.each(
    [
      {
        name: "the card's Undo",
        step: async () => {
          fireEvent.click(screen.getByTestId('edit-summary-undo'));
          await confirmDialog();
        },
        what: 'undone',
        toast: '1 of 2 files restored; one file could not be put back',
        tree: { 'a.txt': 'a\n' },
        // The file it put back is shown undone; the other keeps its Undo.
        undone: ['a.txt'],
        action: undefined,
      },
      {
        name: 'Undo of the file',
        step: async () => fireEvent.click(screen.getByLabelText('Undo h.txt')),
        what: 'undone',
        toast: 'Nothing was restored: one file could not be put back',
        tree: { 'a.txt': 'A\n' },
        undone: [],
        action: undefined,
      },
      {
        name: 'reject all',
        step: () => act(() => reviewOf(SID).rejectAllPending()),
        what: 'put back',
        toast: '1 of 2 files rejected; one file could not be put back',
        tree: { 'a.txt': 'a\n' },
        undone: undefined,
        action: 'reject-all 1 a.txt',
      },
    ].flatMap((step) => locks.map((lock) => ({ ...step, ...lock }))),
  )('$name of a created file whose folder $lock says so, and the next Undo removes it', async ({ step, what, toast: told, tree, undone, action, reason, close }) => {
    const t = setup({ 'a.txt': 'a\n' });
    await agentRound(t, 'one', 't1', { 'a.txt': 'A\n', 'sub/h.txt': 'h\n' }, 1);
    const open = close(t);
    const success = vi.spyOn(toast, 'success');
    const error = vi.spyOn(toast, 'error');
    await step();
    await waitFor(() => expect(error).toHaveBeenCalledWith(told));
    expect(success).not.toHaveBeenCalled();
    const note = screen.queryAllByTestId('message').at(-1)!;
    expect([note.dataset.role, note.textContent]).toEqual([
      'assistant',
      expect.stringMatching(new RegExp(`^One file was not ${what}:\\s*sub/h\\.txt: Failed to delete file \\S+/sub/h\\.txt: ${reason}\\s*$`)),
    ]);
    expect(t.mem.tree()).toEqual({ ...tree, 'sub/h.txt': 'h\n' });
    expect((await new SnapshotService(WS, SID, t.mem).getPendingPaths()).paths).toContain(H);
    if (undone) {
      const undoable = ['a.txt', 'h.txt'].filter((name) => screen.queryByLabelText(`Undo ${name}`));
      expect(['a.txt', 'h.txt'].filter((name) => !undoable.includes(name))).toEqual(undone);
    }
    const actions = useMessageHistoryStore.getState().actions[SID] ?? [];
    expect(actions.map((a) => `${a.type} ${a.fileCount} ${a.files.map((f) => f.slice(WS.length + 1)).join(' ')}`)).toEqual(action ? [action] : []);
    // The folder lets go: Undo is still on the card, and puts the file back.
    open();
    fireEvent.click(within(cards()[0]).getByTestId('edit-summary-undo'));
    await confirmDialog();
    await waitFor(() => expect(t.mem.tree()).toEqual({ 'a.txt': 'a\n' }));
    await waitFor(() => expect(screen.queryByTestId('edit-summary-undo')).toBeNull());
    expect((await new SnapshotService(WS, SID, t.mem).getPendingPaths()).paths).toEqual([]);
  });

  it('Stop of a turn that created a file its folder will not let go of says so and leaves it for Undo', async () => {
    const t = setup({ 'a.txt': 'a\n' });
    await send('one');
    const remove = t.fake.handlers.delete_file;
    t.fake.handlers.delete_file = (a) => {
      if (a.filePath === `${WS}/sub/h.txt`) throw `Failed to delete file ${WS}/sub/h.txt: Operation not permitted (os error 1)`;
      return remove(a);
    };
    await agentEdits(t.fake, t.mem, 't1', { 'a.txt': 'A\n', 'sub/h.txt': 'h\n' });
    await say(t.fake, 'working on it');
    fireEvent.click(screen.getByTestId('stop-button'));
    await waitFor(() => expect(screen.getAllByTestId('message').at(-1)!.textContent).toMatch(/^One file was not put back:\s*sub\/h\.txt: Failed to delete file/));
    expect(t.mem.tree()).toEqual({ 'a.txt': 'a\n', 'sub/h.txt': 'h\n' });
    expect((await new SnapshotService(WS, SID, t.mem).getPendingPaths()).paths).toEqual([`${WS}/sub/h.txt`]);
  });

  it('reject all with no change waiting says that nothing was rejected', async () => {
    await roundOfA();
    fireEvent.click(screen.getByLabelText('Undo a.txt'));
    await waitFor(() => expect(screen.queryByLabelText('Undo a.txt')).toBeNull());
    const success = vi.spyOn(toast, 'success');
    const info = vi.spyOn(toast, 'info');
    await act(() => reviewOf(SID).rejectAllPending());
    expect(info).toHaveBeenCalledWith('Nothing was rejected: no change was waiting');
    expect(success).not.toHaveBeenCalled();
  });

  it('Undo of a card whose changes were all undone already says that nothing was waiting', async () => {
    await roundOfA();
    fireEvent.click(screen.getByLabelText('Undo a.txt'));
    await waitFor(() => expect(screen.queryByLabelText('Undo a.txt')).toBeNull());
    const success = vi.spyOn(toast, 'success');
    const info = vi.spyOn(toast, 'info');
    fireEvent.click(screen.getByTestId('edit-summary-undo'));
    await confirmDialog();
    await waitFor(() => expect(info).toHaveBeenCalledWith('Nothing was restored: no change of these files was waiting to be undone'));
    expect(success).not.toHaveBeenCalled();
  });

  // A new session under the conversation (the agent started again after its process ended, Retry
  // after that start failed, Git installed, a changed provider): its rounds are filed into its own
  // index at its own positions (as its own transcript numbers them), each card's Review and a
  // message's Show Diff keep showing that round's own files, and Restore Checkpoint on the first
  // message puts back the files of the rounds before and after it.
  const replacements: { name: string; replace: (t: ReturnType<typeof setup>) => Promise<void> }[] = [
    {
      name: 'the agent ended and the next message starts it again',
      replace: async ({ fake }) => act(() => fake.emit('agent-instance-update', { agentInstanceId: 'inst-1', update: { agentInstanceUpdate: 'exit', exitCode: 137 } })),
    },
    {
      name: 'Retry after the start under the conversation failed',
      replace: async ({ fake }) => {
        act(() => fake.emit('agent-instance-update', { agentInstanceId: 'inst-1', update: { agentInstanceUpdate: 'exit', exitCode: 137 } }));
        const newSession = fake.handlers.service_new_session;
        fake.handlers.service_new_session = () => {
          fake.handlers.service_new_session = newSession;
          throw 'Request timed out';
        };
        const box = screen.getByTestId('composer-input');
        fireEvent.change(box, { target: { value: 'two' } });
        fireEvent.keyDown(box, { key: 'Enter' });
        fireEvent.click(await screen.findByTestId('start-retry'));
      },
    },
    {
      name: 'Git installed, which starts the Claude Code worker again',
      replace: async () => {
        await act(() => handleGitInstallCompleted({ gitInstalled: true, shouldReinitializeWorker: true }));
        await waitFor(() => expect(screen.getByTestId('session-status').dataset.sessionId).toMatch(/-again$/));
      },
    },
    {
      name: 'a changed provider',
      replace: async () => {
        act(() => {
          useWorkerStore.getState().updateWorker({ id: worker.id, currentProvider: { id: 'p', rId: 'p', name: 'Other', baseUrl: 'http://127.0.0.1:9/', apiKey: 'sk-other' } });
        });
        await waitFor(() => expect(screen.getByTestId('session-status').dataset.sessionId).toMatch(/-again$/));
      },
    },
  ];
  // A chat whose first round edits a.txt, on a desktop whose second session is "<first>-again" on
  // an instance of its own.
  async function chatOfTwoSessions() {
    const t = setup({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    // The first session started on the fixture's "inst-1" when the panel mounted.
    let instances = 1;
    t.fake.handlers.service_initialize_agent = () => ({ protocolVersion: 1, _meta: { 'quarn/agentInstanceId': `inst-${++instances}` } });
    const first = SID;
    const second = `${SID}-again`;
    let opened = 0;
    t.fake.handlers.service_new_session = () => ({ sessionId: ++opened === 1 ? first : second });
    await send('one');
    await agentEdits(t.fake, t.mem, 't1', { 'a.txt': 'A\n' });
    await say(t.fake, 'ok');
    await endTurn(t.turns);
    await waitFor(() => expect(cards()).toHaveLength(1));
    return { t, first, second };
  }

  it.each(replacements)('$name: the review and a restore reach the rounds of both sessions', async ({ replace }) => {
    const { t, first, second } = await chatOfTwoSessions();
    const { fake, mem, turns } = t;
    await replace(t);
    await send('two');
    expect(screen.getByTestId('session-status').dataset.sessionId).toBe(second);
    LIVE = second;
    await agentEdits(fake, mem, 't2', { 'b.txt': 'B\n' });
    await say(fake, 'ok');
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(2));
    expect(mem.tree()).toEqual({ 'a.txt': 'A\n', 'b.txt': 'B\n' });
    const own = async (sessionId: string) =>
      (await new SnapshotService(WS, sessionId, mem).loadIndex(true)).snapshots.map((x) => [x.messagePosition, ...Object.keys(x.files).map((f) => f.slice(WS.length + 1))]);
    expect(await own(first)).toEqual([[1, 'a.txt']]);
    expect(await own(second)).toEqual([[1, 'b.txt']]);

    const tabs = () => useReviewTabs.getState().tabs.map((x) => `${x.title} ${x.diffs.map((d) => d.filePath.slice(WS.length + 1)).join()}`);
    fireEvent.click(within(cards()[0]).getByTestId('edit-summary-review'));
    await waitFor(() => expect(tabs()).toEqual(['Diff (one) a.txt']));
    fireEvent.click(within(cards()[1]).getByTestId('edit-summary-review'));
    await waitFor(() => expect(tabs()).toEqual(['Diff (one) a.txt', 'Diff (two) b.txt']));
    useReviewTabs.setState({ tabs: [], activeId: undefined });
    const u1 = screen.getAllByTestId('message').find((m) => m.dataset.role === 'user')!;
    fireEvent.click(within(u1).getByTestId('message-show-diff'));
    await waitFor(() => expect(tabs()).toEqual(['Diff (one) a.txt']));

    // Restore Checkpoint on the second message puts back the later session's round alone; on the
    // first, the rounds of both.
    await restoreMessage(1, 'two');
    expect(mem.tree()).toEqual({ 'a.txt': 'A\n', 'b.txt': 'b\n' });
    expect([await own(first), await own(second)]).toEqual([[[1, 'a.txt']], []]);
    await restoreFirstMessage('one');
    expect(mem.tree()).toEqual({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    expect(screen.queryAllByTestId('message')).toHaveLength(0);
    expect(fake.callsOf('service_revert_to_message').at(-1)).toEqual({ sessionId: second, claudeSessionId: second, cwd: WS, messagePosition: 0 });
    expect([await own(first), await own(second)]).toEqual([[], []]);

    // The chat goes on from its start in the later session: its next round is recorded where the
    // session's next message now stands, and a restore reaches it.
    await send('three');
    await agentEdits(fake, mem, 't3', { 'a.txt': 'A3\n' });
    await say(fake, 'ok');
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(1));
    expect(await own(second)).toEqual([[1, 'a.txt']]);
    await restoreFirstMessage('three');
    expect(mem.tree()).toEqual({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
  });

  // A review tab opened before the agent started again names the earlier session; its restore
  // reaches the chat that the later session goes on with.
  it("a review tab opened before the agent started again keeps its restore", async () => {
    const { t, first, second } = await chatOfTwoSessions();
    const { fake, mem, turns } = t;
    fireEvent.click(within(cards()[0]).getByTestId('edit-summary-review'));
    const view = await screen.findByTestId('multi-diff', {}, { timeout: 15_000 });
    expect(useReviewTabs.getState().tabs.map((x) => x.sessionId)).toEqual([first]);

    await replacements[0].replace(t);
    await send('two');
    LIVE = second;
    await agentEdits(fake, mem, 't2', { 'b.txt': 'B\n' });
    await say(fake, 'ok');
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(2));
    const shown = vi.spyOn(toast, 'error');
    fireEvent.click(within(view).getByTestId('multi-diff-restore'));
    await confirmDialog();
    await waitFor(() => expect(composerText()).toBe('one'));
    expect(mem.tree()).toEqual({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    expect(shown).not.toHaveBeenCalled();
    shown.mockRestore();
  });

  // The operating-system watcher of a session (a session loaded from the history runs it) reports a
  // restore's own writes like any change, and later than any time window: such a report is the
  // restore's echo and is never filed as the agent's edit, so a later restore does not bring the
  // agent's text back. A change made after the restore's write is filed.
  it("a restore's own writes reported by the watcher seconds later are never filed; a change after them is", async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const { fake, mem, turns } = setup({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    for (const [prompt, id, edits] of [['one', 't1', { 'a.txt': 'A\n' }], ['two', 't2', { 'b.txt': 'B\n' }]] as const) {
      // Rounds seconds apart (the summary of a round that ends within two seconds of the last is skipped).
      vi.setSystemTime(Date.now() + 5000);
      await send(prompt);
      await agentEdits(fake, mem, id, edits);
      await say(fake, 'ok');
      await endTurn(turns);
      await waitFor(() => expect(cards()).toHaveLength(prompt === 'one' ? 1 : 2));
    }
    // The watcher's report of a file it saw change: its copy of the text before the change.
    const watcherReport = async (rel: string, before: string) => {
      vi.setSystemTime(Date.now() + 5000);
      const copy = await mem.desktopCopy(before);
      await act(async () =>
        fake.emit('file-backup-created', { sessionId: SID, filePath: `${WS}/${rel}`, toolCallId: 'w', backupType: 'EDIT', backupFilePath: copy, success: true, source: 'filewatcher' }),
      );
      await reviewOf(SID).tracker.idle();
    };
    await restoreMessage(1, 'two');
    expect(mem.tree()).toEqual({ 'a.txt': 'A\n', 'b.txt': 'b\n' });
    await watcherReport('b.txt', 'B\n');
    expect(reviewOf(SID).tracker.trackedFiles(SID)).toEqual({});
    await restoreFirstMessage('one');
    expect(mem.tree()).toEqual({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    expect((await new SnapshotService(WS, SID, mem).loadIndex(true)).snapshots).toEqual([]);

    await mem.writeFile(`${WS}/b.txt`, 'mine\n');
    await watcherReport('b.txt', 'b\n');
    const index = await new SnapshotService(WS, SID, mem).loadIndex(true);
    expect(index.snapshots.map((x) => Object.keys(x.files))).toEqual([[`${WS}/b.txt`]]);
  });

  it('sends the next prompt while its keep-all is still being written, and the new round waits for it in the index lock', async () => {
    const { fake, mem, turns } = setup({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    await send('first prompt');
    await agentEdits(fake, mem, 't1', { 'a.txt': 'a\nb\n' });
    await say(fake, 'Done.');
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(1));

    // The index's next write waits until the test lets it go.
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const write = fake.handlers.write_file;
    const held: string[] = [];
    fake.handlers.write_file = async (a) => {
      if ((a.filePath as string).endsWith('/index.json')) {
        held.push(a.content as string);
        await gate;
      }
      return write(a);
    };
    await send('second prompt');
    expect(fake.callsOf('service_prompt')).toHaveLength(2);
    expect(held).toHaveLength(1);
    expect(useMessageHistoryStore.getState().actions[SID] ?? []).toEqual([]);
    // The agent edits at once; the round's snapshot is made after the keep-all is on disk.
    await agentEdits(fake, mem, 't2', { 'b.txt': 'b\nc\n' });
    await say(fake, 'Done.');
    expect(held).toHaveLength(1);
    fake.handlers.write_file = write;
    release();
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(2));
    expect(rows(cards()[1])).toEqual(['b.txt +1 -0']);
    expect((await new SnapshotService(WS, SID, mem).getPendingPaths()).paths).toEqual([`${WS}/b.txt`]);
    const actions = useMessageHistoryStore.getState().actions[SID] ?? [];
    expect(actions.map((a) => `${a.type} ${a.files.map((f) => f.slice(WS.length + 1))}`)).toEqual(['keep-all a.txt']);
    const second = screen.getAllByTestId('message').filter((m) => m.dataset.role === 'user')[1];
    expect(second.textContent).toContain('second prompt');
  });

  it('files a report under the message after its tool call while the updates before it still wait to be drawn', async () => {
    // The agent's text, its edit tool call and the desktop's report arrive before the panel's next
    // frame: the report belongs to the text that follows the tool call, not to the text before it.
    const { fake, mem, turns } = setup({ 'a.txt': 'a\n' });
    await send('edit it');
    const filePath = `${WS}/a.txt`;
    const copy = await mem.desktopBackup('a.txt', SID);
    await mem.writeFile(filePath, 'A\n');
    act(() => {
      const u = (update: Record<string, unknown>) => fake.emit('agent-session-update', { agentId: 'claude-code', response: { sessionId: SID, update } });
      u({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'Editing.' } });
      u({ sessionUpdate: 'tool_call', toolCallId: 't1', kind: 'edit', title: 'Edit', status: 'completed', locations: [{ path: filePath }] });
      fake.emit('file-backup-created', { sessionId: SID, filePath, toolCallId: 't1', backupType: 'EDIT', backupFilePath: copy, success: true, source: 'agent' });
    });
    await say(fake, 'Done.');
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(1));
    const index = await new SnapshotService(WS, SID, mem).loadIndex(true);
    const assistants = screen.getAllByTestId('message').filter((m) => m.dataset.role === 'assistant').map((m) => m.textContent);
    expect(assistants).toEqual(['Editing.', 'Done.']);
    expect(index.snapshots.map((x) => [x.messagePosition, Object.keys(x.files)])).toEqual([[2, [filePath]]]);
  });

  it("a report that comes after the round's card was made is added to that card", async () => {
    // On a busy machine the desktop's backup of a call can reach the page after the turn's end.
    const { fake, mem, turns } = setup({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    await send('edit both');
    await agentEdits(fake, mem, 't1', { 'a.txt': 'a\nA\n' });
    const report = await editReportedLate(fake, mem, turns, 't2', 'b.txt', 'b\nB\nBB\n');
    await waitFor(() => expect(cards()).toHaveLength(1));
    expect(rows(cards()[0])).toEqual(['a.txt +1 -0']);
    await report();
    await waitFor(() => expect(rows(cards()[0])).toEqual(['a.txt +1 -0', 'b.txt +2 -0']));
    expect(cards()).toHaveLength(1);
    expect(cards()[0].dataset.fileCount).toBe('2');
  });

  it("a round whose only report comes after the turn's end gets its card when the report is filed, not at the next reading", async () => {
    const { fake, mem, turns } = setup({ 'a.txt': 'a\n' });
    await send('edit a');
    const reviewer = reviewOf(SID);
    // The next reading of the round is far away: only the filed report can bring the card.
    Object.assign(reviewer as unknown as { retryWaits: number[] }, { retryWaits: [600_000] });
    const report = await editReportedLate(fake, mem, turns, 't1', 'a.txt', 'a\nA\n');
    expect(cards()).toHaveLength(0);
    await report();
    await waitFor(() => expect(cards()).toHaveLength(1), { timeout: 20_000 });
    expect(rows(cards()[0])).toEqual(['a.txt +1 -0']);
  });

  it('Undo puts the exact bytes back and is gone afterwards; an echo of its writes is not tracked', async () => {
    const { fake, mem, turns } = setup({ 'a.txt': 'línea 1\r\nline 2' });
    await send('one');
    await agentEdits(fake, mem, 't1', { 'a.txt': 'changed\n', 'sub/new.txt': 'x\n' });
    await say(fake, 'ok');
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(1));
    fireEvent.click(screen.getByTestId('edit-summary-undo'));
    await confirmDialog();
    await waitFor(() => expect(mem.tree()).toEqual({ 'a.txt': 'línea 1\r\nline 2' }));
    await waitFor(() => expect(screen.queryByTestId('edit-summary-undo')).toBeNull());
    // The watcher sees the Undo write within a second: it is the review's own, not the agent's.
    await act(async () =>
      fake.emit('file-backup-created', { sessionId: SID, filePath: `${WS}/a.txt`, backupType: 'EDIT', backupFilePath: null, success: true }),
    );
    await reviewOf(SID).tracker.idle();
    const store = new SnapshotService(WS, SID, mem);
    expect(reviewOf(SID).tracker.trackedFiles(SID)).toEqual({});
    expect((await store.getPendingPaths()).paths).toEqual([]);
  });

  it('undoes one file of a card and leaves the others', async () => {
    const { fake, mem, turns } = setup({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    await send('one');
    await agentEdits(fake, mem, 't1', { 'a.txt': 'A\n', 'b.txt': 'B\n' });
    await say(fake, 'ok');
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(1));
    fireEvent.click(screen.getByLabelText('Undo b.txt'));
    await waitFor(() => expect(mem.tree()).toEqual({ 'a.txt': 'A\n', 'b.txt': 'b\n' }));
    await waitFor(() => expect(screen.queryByLabelText('Undo b.txt')).toBeNull());
    expect(useMessageHistoryStore.getState().actions[SID]?.map((a) => `${a.type} ${a.files.join()}`)).toEqual([`reject-file ${WS}/b.txt`]);
  });

  it('counts the streaming round above the composer; Stop puts back what the stopped turn changed', async () => {
    const { fake, mem, turns } = setup({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    await send('one');
    await agentEdits(fake, mem, 't1', { 'a.txt': 'A\n' });
    await say(fake, 'ok');
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(1));
    await send('two');
    await agentEdits(fake, mem, 't2', { 'b.txt': 'B\n', 'c.txt': 'c\n' });
    await say(fake, 'working on it');
    // While the turn streams, the panel above the composer counts the round's files.
    await waitFor(() => expect(screen.getByTestId('edits-panel').dataset.fileCount).toBe('2'));
    fireEvent.click(screen.getByTestId('stop-button'));
    await waitFor(() => expect(mem.tree()).toEqual({ 'a.txt': 'A\n', 'b.txt': 'b\n' }));
    await waitFor(() => expect(screen.queryByTestId('edits-panel')).toBeNull());
  });

  it('Stop during a turn that completed no edit leaves the files alone, also what only the watcher saw', async () => {
    const { fake, mem } = setup({ 'a.txt': 'a\n' });
    const stops = vi.spyOn(ReviewController.prototype, 'onStop');
    await send('one');
    // A change the OS watcher reported (no edit tool call of the agent completed), then Stop.
    const copy = await mem.desktopBackup('a.txt', SID);
    await act(async () =>
      fake.emit('file-backup-created', { sessionId: SID, filePath: `${WS}/a.txt`, toolCallId: '', backupType: 'EDIT', backupFilePath: copy, success: true, source: 'filewatcher' }),
    );
    await mem.writeFile(`${WS}/a.txt`, 'by hand\n');
    await say(fake, 'thinking');
    await update(fake, { sessionUpdate: 'tool_call', toolCallId: 'r1', kind: 'read', title: 'Read', status: 'completed', locations: [{ path: `${WS}/a.txt` }] });
    fireEvent.click(screen.getByTestId('stop-button'));
    await waitFor(() => expect(stops).toHaveBeenCalledTimes(1));
    await act(async () => void (await stops.mock.results[0].value));
    await reviewOf(SID).tracker.idle();
    expect(mem.tree()).toEqual({ 'a.txt': 'by hand\n' });
    stops.mockRestore();
  });

  it('editing a sent message restores the files, reverts the agent session and sends the new text', async () => {
    const { fake, mem, turns } = setup({ 'a.txt': 'a\n' });
    await send('make it A');
    await agentEdits(fake, mem, 't1', { 'a.txt': 'A\n' });
    await say(fake, 'ok');
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(1));
    const first = screen.getAllByTestId('message').find((m) => m.dataset.role === 'user')!;
    fireEvent.click(within(first).getByTestId('message-edit'));
    fireEvent.change(screen.getByTestId('message-edit-input'), { target: { value: 'make it B' } });
    const titleChanged = vi.fn();
    const off = appEvents.on('session:first-message-updated', titleChanged);
    fireEvent.click(screen.getByTestId('message-edit-send'));
    await waitFor(() => expect(fake.callsOf('service_prompt')).toHaveLength(2));
    expect(titleChanged).not.toHaveBeenCalled();
    await endTurn(turns);
    await waitFor(() => expect(titleChanged).toHaveBeenCalledTimes(1));
    off();
    expect(mem.tree()).toEqual({ 'a.txt': 'a\n' });
    expect(fake.callsOf('service_revert_to_message')).toEqual([{ sessionId: SID, claudeSessionId: SID, cwd: WS }]);
    expect(JSON.stringify(fake.callsOf('service_prompt')[1].prompt)).toContain('make it B');
    expect(screen.getAllByTestId('message').filter((m) => m.dataset.role === 'user').map((m) => m.textContent)).toEqual(['make it B']);
  });

  // The agent's session is cut at the edited message's own place in its transcript, which the
  // page's notes take no part in: after a prompt that failed (its error stands as the answer), and
  // for a first message below a restore's note.
  it.each([
    {
      name: 'after a prompt that failed',
      before: async (t: ReturnType<typeof setup>) => {
        const prompt = t.fake.handlers.service_prompt;
        t.fake.handlers.service_prompt = () => {
          t.fake.handlers.service_prompt = prompt;
          return Promise.reject('Internal error: overloaded');
        };
        await send('one');
        await waitFor(() => expect(screen.getAllByTestId('message').map((m) => m.textContent)).toEqual(['one', 'Internal error: overloaded']));
      },
      revert: { messagePosition: 1 },
    },
    {
      name: "as the first message below a restore's note",
      before: async (t: ReturnType<typeof setup>) => {
        await agentRound(t, 'one', 't1', { 'a.txt': 'A\n' }, 1);
        const writeAgain = refuseWrite(t, 'a.txt');
        await restoreFirstMessage('one');
        writeAgain();
        expect(screen.getAllByTestId('message').map((m) => m.dataset.role)).toEqual(['assistant']);
        t.fake.calls.length = 0;
      },
      revert: {},
    },
  ])("editing a message $name cuts the agent's session at the message's own place", async ({ before, revert }) => {
    const t = setup({ 'a.txt': 'a\n' });
    await before(t);
    await send('two');
    await say(t.fake, 'ok');
    await endTurn(t.turns);
    const two = screen.getAllByTestId('message').find((m) => m.textContent === 'two')!;
    fireEvent.click(within(two).getByTestId('message-edit'));
    fireEvent.change(screen.getByTestId('message-edit-input'), { target: { value: 'two again' } });
    fireEvent.click(screen.getByTestId('message-edit-send'));
    await waitFor(() => expect(t.fake.callsOf('service_revert_to_message')).toEqual([{ sessionId: SID, claudeSessionId: SID, cwd: WS, ...revert }]));
  });

  it("a message's Show Diff opens its round's review, and without a message the newest round's", async () => {
    const { fake, mem, turns } = setup({ 'a.txt': 'a\n' });
    await send('one');
    await agentEdits(fake, mem, 't1', { 'a.txt': 'A\n' });
    await say(fake, 'ok');
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(1));
    await send('two');
    await agentEdits(fake, mem, 't2', { 'b.txt': 'b\n' });
    await say(fake, 'ok');
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(2));
    const [u1, u2] = screen.getAllByTestId('message').filter((m) => m.dataset.role === 'user');
    const tabs = () => useReviewTabs.getState().tabs.map((t) => `${t.title} ${t.diffs.map((d) => d.filePath.slice(WS.length + 1)).join()}`);
    fireEvent.click(within(u1).getByTestId('message-show-diff'));
    await waitFor(() => expect(tabs()).toEqual(['Diff (one) a.txt']));
    expect(u2).toBeTruthy();
    const { result } = renderHook(() => useOpenMultiDiff(SID));
    await act(async () => void (await result.current()));
    expect(tabs()).toEqual(['Diff (one) a.txt', 'Diff (two) b.txt']);
    expect(useMessageDiffStore.getState().getLastMessageId(SID)).toBe(useReviewTabs.getState().tabs[1].messageId);
  });

  it("a row of the edits panel opens the file's edit diff: its newest pending copy against what the last kept round left, else the content before its oldest pending change", async () => {
    // The page's clock, moved on by hand below.
    vi.useFakeTimers({ toFake: ['Date'] });
    const { fake, mem, turns } = setup({ 'a.txt': 'a\n', 'b.txt': 'b\n', 'c.txt': 'c\n' });
    await send('one');
    await agentEdits(fake, mem, 't1', { 'a.txt': 'A\n', 'b.txt': 'B\n' });
    await say(fake, 'ok');
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(1));
    // b.txt's change is undone; sending keeps the rest of round one. Its snapshot is the last
    // accepted one: it left a.txt at its copy and b.txt at the content from before the agent.
    fireEvent.click(screen.getByLabelText('Undo b.txt'));
    await waitFor(() => expect(mem.tree()['b.txt']).toBe('b\n'));
    // A while later (an agent's report of b.txt within a second of the Undo is its echo).
    vi.setSystemTime(Date.now() + 5000);
    await send('two');
    await agentEdits(fake, mem, 't2', { 'a.txt': 'AA\n', 'b.txt': 'BB\n', 'c.txt': 'C\n' });
    await say(fake, 'half way');
    await agentEdits(fake, mem, 't3', { 'a.txt': 'AAA\n', 'b.txt': 'BBB\n', 'c.txt': 'CC\n' });
    await say(fake, 'done');
    // The turn's second message has its snapshot.
    const store = new SnapshotService(WS, SID, mem);
    await waitFor(async () => {
      const hit = await store.findFileInPendingSnapshots(`${WS}/c.txt`);
      expect(hit && (await mem.readFile(hit.fileEntry.backupPath!))).toBe('CC\n');
    });
    const panel = await screen.findByTestId('edits-panel');
    fireEvent.click(within(panel).getByText(/files changed/));
    const tabs = () => useReviewTabs.getState().tabs.map((t) => [t.id.slice(WS.length + 1), t.diffs[0].oldText, t.diffs[0].newText]);
    const want = [
      ['a.txt', 'A\n', 'AAA\n'],
      ['b.txt', 'b\n', 'BBB\n'],
      ['c.txt', 'c\n', 'CC\n'],
    ];
    for (const [i, [name]] of want.entries()) {
      fireEvent.click(within(panel).getByText(name));
      await waitFor(() => expect(tabs()).toEqual(want.slice(0, i + 1)));
    }
    expect(useReviewTabs.getState().tabs.map((t) => t.title)).toEqual(['Edit a.txt', 'Edit b.txt', 'Edit c.txt']);
    await endTurn(turns);
  });

  it('the panel above the composer never lists the kept round in the next turn, also while the keep-all is still being written', async () => {
    const { fake, turns } = await roundOfA();
    // The keep-all's write of the index waits until the test lets it go.
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const write = fake.handlers.write_file;
    fake.handlers.write_file = async (a) => {
      if ((a.filePath as string).endsWith('/index.json')) await gate;
      return write(a);
    };
    // A turn that changes no file.
    await send('two');
    await say(fake, 'thinking');
    fake.handlers.write_file = write;
    release();
    await waitFor(() => expect(useMessageHistoryStore.getState().actions[SID]?.map((a) => a.type)).toEqual(['keep-all']));
    await act(async () => void (await reviewOf(SID).currentEdits()));
    expect(screen.queryByTestId('edits-panel')).toBeNull();
    await endTurn(turns);
  });

  // The panel's reading of a round stands while the page has not written the index since; a
  // change that found another window's write and had nothing to save brings the page's copy of the
  // index up to date without a write, so the reading of the turn before must not stand in the next.
  it("the panel above the composer reads the round again when a turn begins, also when the page wrote nothing since", async () => {
    const { fake, mem, turns } = await roundOfA();
    // Another window with the session loaded undid the round (its Undo put a.txt back).
    const store = new SnapshotService(WS, SID, mem);
    const path = await store.indexPath();
    const index = JSON.parse(await mem.readFile(path));
    index.snapshots[0].files[`${WS}/a.txt`].state = 'REJECTED';
    index.snapshots[0].rejected = true;
    await mem.writeFile(path, JSON.stringify(index, null, 2));
    await mem.writeFile(`${WS}/a.txt`, 'a\n');
    // This page's Undo of the card finds nothing pending any more and writes nothing.
    const writes = mem.writes.length;
    fireEvent.click(screen.getByTestId('edit-summary-undo'));
    await confirmDialog();
    await waitFor(() => expect(screen.queryByTestId('edit-summary-undo')).toBeNull());
    await reviewOf(SID).tracker.idle();
    expect(mem.writes.slice(writes)).toEqual([]);
    // A turn that changes no file: nothing of the undone round is listed.
    await send('two');
    await say(fake, 'thinking');
    await act(async () => void (await reviewOf(SID).currentEdits()));
    expect(screen.queryByTestId('edits-panel')).toBeNull();
    await endTurn(turns);
  });

  it('the review tab lists each file with its counts; its restore cancels the running turn like the message action', async () => {
    const { fake, mem, turns } = setup({ 'a.txt': 'a\nb\nc\n' });
    await send('one');
    await agentEdits(fake, mem, 't1', { 'a.txt': 'a\nB\nc\nd\n', 'n.txt': 'n\n' });
    await say(fake, 'ok');
    await endTurn(turns);
    await waitFor(() => expect(cards()).toHaveLength(1));
    fireEvent.click(screen.getByTestId('edit-summary-review'));
    const view = await screen.findByTestId('multi-diff', {}, { timeout: 15_000 }); // the diff view is a chunk of its own
    expect(view.textContent).toContain('2 files changed');
    expect(within(view).getAllByTestId('multi-diff-file').map((f) => `${f.dataset.filePath!.slice(WS.length + 1)} +${f.dataset.additions} -${f.dataset.deletions}`)).toEqual([
      'a.txt +2 -1',
      'n.txt +1 -0',
    ]);
    expect(within(view).getByTestId('multi-diff-additions').textContent).toBe('+3');
    expect(screen.getAllByTestId('review-tab').map((t) => t.dataset.tabId)).toEqual([`multi-diff-${cards()[0].dataset.messageId}`]);

    await send('two');
    const told = vi.spyOn(toast, 'success');
    fireEvent.click(within(view).getByTestId('multi-diff-restore'));
    await confirmDialog();
    await waitFor(() => expect(mem.tree()).toEqual({ 'a.txt': 'a\nb\nc\n' }));
    await waitFor(() => expect(composerText()).toBe('one'));
    expect(fake.callsOf('service_cancel')).toHaveLength(1);
    expect(fake.callsOf('service_revert_to_message')).toEqual([{ sessionId: SID, claudeSessionId: SID, cwd: WS, messagePosition: 0 }]);
    await waitFor(() => expect(told).toHaveBeenCalledWith('Checkpoint restored successfully'));
  });

  it("the review tab's restore of a round already undone says that no file needed to be put back", async () => {
    const { mem } = await roundOfA();
    fireEvent.click(screen.getByTestId('edit-summary-undo'));
    await confirmDialog();
    await waitFor(() => expect(mem.tree()).toEqual({ 'a.txt': 'a\n' }));
    fireEvent.click(screen.getByTestId('edit-summary-review'));
    const view = await screen.findByTestId('multi-diff', {}, { timeout: 15_000 });
    const told = vi.spyOn(toast, 'success');
    fireEvent.click(within(view).getByTestId('multi-diff-restore'));
    await confirmDialog();
    await waitFor(() => expect(told).toHaveBeenCalledWith('Checkpoint restored; no file needed to be put back'));
    expect(told).not.toHaveBeenCalledWith('Checkpoint restored successfully');
    expect(mem.tree()).toEqual({ 'a.txt': 'a\n' });
  });

  // The build before recorded the rounds of a session that took a chat over into the index of the
  // chat's first session, at the chat's positions. This session, loaded alone, can neither reach
  // them nor tell whether they lie after the checkpoint: its restore says that their files may not
  // have been put back, instead of saying that no file needed to be. A session whose own index
  // holds only settled rounds, which no other index names, has nothing to say.
  it.each([
    {
      name: "another session's index holds a round of it",
      own: false,
      // The session's id is made by the test's set-up.
      other: () => `assistant-${SID}-mp5`,
      outcome: { whole: false, changed: 0, unknown: true },
      said: [
        "The files of one round of this session may not have been restored to the checkpoint: an earlier version recorded it in the edit history of session first, at that chat's positions, " +
          'so a restore of this session can neither tell whether it lies after the checkpoint nor reach it. Those files were left as they are.',
      ],
      tree: { 'a.txt': 'A\n', 'b.txt': 'b\n' },
    },
    {
      name: 'its own index holds settled rounds and no other index names it',
      own: true,
      other: () => 'assistant-first-mp1',
      outcome: { whole: true, changed: 0 },
      said: [],
      tree: { 'a.txt': 'A\n', 'b.txt': 'b\n' },
    },
  ])('a restore of a session when $name', async ({ own, other, outcome, said, tree }) => {
    const t = setup({ 'a.txt': 'a\n', 'b.txt': 'b\n' });
    const old = new SnapshotService(WS, 'first', t.mem);
    await old.init();
    const copy = await t.mem.desktopBackup('a.txt', 'first');
    await t.mem.writeFile(`${WS}/a.txt`, 'A\n');
    await old.createSnapshot({ messageId: other(), messagePosition: 5, trackedFiles: [`${WS}/a.txt`], originalFileBackups: { [`${WS}/a.txt`]: copy } });
    if (own) {
      // This session's round, undone: settled in its index, its file as it was.
      await agentRound(t, 'one', 't1', { 'b.txt': 'B\n' }, 1);
      const told = vi.spyOn(toast, 'success');
      fireEvent.click(screen.getByTestId('edit-summary-undo'));
      await confirmDialog();
      await waitFor(() => expect(told).toHaveBeenCalledWith('Files restored successfully'));
      expect((await new SnapshotService(WS, SID, t.mem).loadIndex(true)).snapshots.map((x) => x.rejected)).toEqual([true]);
    } else {
      await send('one');
      await say(t.fake, 'ok');
      await endTurn(t.turns);
    }
    const outcomeOf = await act(() => reviewOf(SID).restoreCheckpoint(screen.getAllByTestId('message')[0].dataset.messageId!));
    expect(outcomeOf).toEqual(outcome);
    expect(screen.queryAllByTestId('message').map((m) => m.textContent)).toEqual(said);
    expect(t.mem.tree()).toEqual(tree);
  });

  // The review's notes stand in the chat as answers but hold no place in the agent's transcript:
  // the messages after them take the positions the agent gives them, so that the session loaded
  // from the history finds its rounds where they were recorded. Two notes before a round (an Undo
  // that could not write its file, twice), then, in a page started anew with the session loaded
  // from the history, a restore to the message after that round puts back only the round after it.
  it('notes of the review take no position: a session loaded from the history restores to a later message only the rounds after it', async () => {
    const t = setup({ 'a.txt': 'a\n', 'b.txt': 'b\n', 'c.txt': 'c\n' });
    await agentRound(t, 'one', 't1', { 'a.txt': 'A\n' }, 1);
    const writeAgain = refuseWrite(t, 'a.txt');
    const notes = () => screen.getAllByTestId('message').filter((m) => /^One file was not undone/.test(m.textContent ?? ''));
    for (const n of [1, 2]) {
      fireEvent.click(within(cards()[0]).getByTestId('edit-summary-undo'));
      await confirmDialog();
      await waitFor(() => expect(notes()).toHaveLength(n));
    }
    writeAgain();
    await agentRound(t, 'two', 't2', { 'b.txt': 'B.TXT' }, 2);
    await agentRound(t, 'three', 't3', { 'c.txt': 'C.TXT' }, 3);
    // The rounds are recorded at the answers' positions in the agent's transcript: 1, 3 and 5.
    expect((await new SnapshotService(WS, SID, t.mem).loadIndex(true)).snapshots.map((x) => x.messagePosition)).toEqual([1, 3, 5]);
    expect(t.mem.tree()).toEqual({ 'a.txt': 'A\n', 'b.txt': 'B.TXT', 'c.txt': 'C.TXT' });

    // The page started anew, and the session loaded from the history: the agent replays its
    // transcript, which holds no note.
    cleanup();
    t.fake.handlers.service_new_session = () => ({ sessionId: `${SID}-fresh` });
    render(
      <>
        <ChatPanel worker={worker} visible bindHandle={() => {}} onFirstMessage={() => {}} />
        <ReviewPanel />
      </>,
    );
    await waitFor(() => expect(screen.getByTestId('session-status').dataset.sessionId).toBe(`${SID}-fresh`));
    t.fake.handlers.should_use_file_watcher = () => false;
    t.fake.handlers.service_load_session = () => {
      for (const text of ['one', 'ok', 'two', 'ok', 'three', 'ok']) {
        const kind = text === 'ok' ? 'agent_message_chunk' : 'user_message_chunk';
        t.fake.emit('agent-session-update', { agentId: 'claude-code', response: { sessionId: SID, update: { sessionUpdate: kind, content: { type: 'text', text } } } });
      }
      t.fake.emit('agent-session-update', { agentId: 'claude-code', response: { sessionId: SID, update: { sessionUpdate: 'available_commands_update', availableCommands: [] } } });
      return {};
    };
    const item = { id: `claude-code-${SID}`, title: 'one', timestamp: '', time: 0, agentType: 'claude-code', filePath: `/h/${SID}.jsonl`, projectPath: WS, sessionId: SID };
    await act(() => loadHistoryItem(item, WS, () => {}));
    await waitFor(() => expect(screen.getAllByTestId('message').map((m) => m.textContent)).toEqual(['one', 'ok', 'two', 'ok', 'three', 'ok']));
    await waitFor(() => expect(screen.getByTestId('session-status').dataset.sessionId).toBe(SID));

    await restoreMessage(2, 'three');
    expect(t.mem.tree()).toEqual({ 'a.txt': 'A\n', 'b.txt': 'B.TXT', 'c.txt': 'c\n' });
    expect(t.fake.callsOf('service_revert_to_message').at(-1)).toEqual({ sessionId: SID, claudeSessionId: SID, cwd: WS, messagePosition: 4 });
  });

  it("tells the user when the session's file watcher lost changes, once per kind, and not for another session", async () => {
    const { fake } = setup({ 'a.txt': 'a\n' });
    const shown = vi.spyOn(toast, 'error');
    await send('one');
    const lost = (sessionId: string, kind: string) =>
      act(async () => fake.emit('file-watcher-error', { sessionId, kind, message: 'inotify event queue overflowed: events were lost', source: 'filewatcher' }));
    await lost('other-session', 'overflow');
    await lost(SID, 'overflow');
    await lost(SID, 'watch-limit');
    expect(shown.mock.calls.map((c) => [c[0], (c[1] as { id?: string })?.id])).toEqual([
      ['Some file changes were not tracked', 'file-watcher-error-overflow'],
      ['Some folders are not watched for changes', 'file-watcher-error-watch-limit'],
    ]);
    shown.mockRestore();
  });

  it('shows an edit history that cannot be read and never writes over it', async () => {
    const { fake, mem, turns } = setup({ 'a.txt': 'a\n' });
    const shown = vi.spyOn(toast, 'error');
    await send('one');
    const store = new SnapshotService(WS, SID, mem);
    await store.init();
    await mem.writeFile(await store.indexPath(), '{"sessionId": "s1", "snap');
    await agentEdits(fake, mem, 't1', { 'a.txt': 'A\n' });
    await say(fake, 'ok');
    await endTurn(turns);
    await waitFor(() => expect(shown.mock.calls.map((c) => String(c[0]))).toContainEqual(expect.stringMatching(/edit history of this session cannot be read/)));
    expect(await mem.readFile(await store.indexPath())).toBe('{"sessionId": "s1", "snap');
  });
});
