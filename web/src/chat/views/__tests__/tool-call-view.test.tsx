// The tool-call view in a chat panel against a stand-in desktop with an in-memory workspace: a
// read step shows the file it read, an edit step's diff comes from its file with two lines of
// context, and a command step shows its terminal's live output (a replayed one its stored output).
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { installFakeNative, type FakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';
import { useAgentStore } from '../../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../../shell/stores/workspace-store';
import { MemoryFiles } from '../../../review/__tests__/memory-files';
import { applyTerminalExit, applyTerminalOutput, useTerminalOutputStore } from '../../../panel/terminal/terminal-output-store';
import { appEvents } from '../../../shell/app/app-events';
import { ChatPanel } from '../ChatPanel';
import { diffCounts, fileBasedDiff } from '../tool-call-text';

afterEach(cleanup);

const WS = '/home/ada/project';
const worker: WorkerRecord = { id: 'claude-code-default', agent: ClaudeCodeAgent, removable: false };
const lines = (n: number, f = (i: number) => `line ${i}`) => Array.from({ length: n }, (_, i) => f(i + 1)).join('\n') + '\n';

async function setup(tree: Record<string, string>) {
  const fake = installFakeNative({ home: '/home/ada' });
  const mem = new MemoryFiles('/home/ada', WS);
  mem.seed(tree);
  Object.assign(fake.handlers, mem.handlers());
  fake.handlers.service_initialize_agent = () => ({ protocolVersion: 1, _meta: { 'quarn/agentInstanceId': 'inst-1' } });
  fake.handlers.service_new_session = () => ({ sessionId: 's1' });
  for (const c of ['start_file_watchers', 'stop_file_watchers', 'service_cancel', 'service_get_session_modes']) fake.handlers[c] = () => null;
  fake.handlers.service_prompt = () => new Promise<void>(() => {});
  useWorkspaceStore.setState({ currentWorkspace: WS, hasSwitchedWorkspace: 1 });
  useWorkerStore.setState({ workers: [{ ...worker }], currentWorkerId: worker.id });
  useAgentStore.setState({ agents: [ClaudeCodeAgent] });
  useTerminalOutputStore.setState({ terminals: {} });
  render(<ChatPanel worker={worker} visible bindHandle={() => {}} onFirstMessage={() => {}} />);
  await waitFor(() => expect(screen.getByTestId('session-status').dataset.status).toBe('available'));
  const box = screen.getByTestId('composer-input');
  fireEvent.change(box, { target: { value: 'go' } });
  fireEvent.keyDown(box, { key: 'Enter' });
  await waitFor(() => expect(screen.getByTestId('stop-button')).toBeTruthy());
  return fake;
}

const update = (fake: FakeNative, u: Record<string, unknown>) =>
  act(() => fake.emit('agent-session-update', { agentId: 'claude-code', response: { sessionId: 's1', update: u } }));
const step = (id: string) => screen.getAllByTestId('tool-call').find((e) => e.dataset.toolCallId === id)!;
async function openStep(id: string) {
  const summary = await waitFor(() => step(id).querySelector('.tool-call-summary')!);
  if (summary.getAttribute('aria-expanded') !== 'true') fireEvent.click(summary);
}

describe('diff of an edit step', () => {
  it.each([
    { name: 'only the first occurrence is replaced', file: 'x\ny\nx\n', old: 'x', neu: 'z', expected: { oldText: 'x\ny\nx\n', newText: 'z\ny\nx\n' } },
    { name: 'replacement patterns are taken literally', file: 'a\nb\n', old: 'b', neu: '$&$&', expected: { oldText: 'a\nb\n', newText: 'a\n$&$&\n' } },
    { name: 'a file without the old text tells nothing', file: 'a\n', old: 'q', neu: 'r', expected: undefined },
    { name: 'a blank old text tells nothing', file: 'a\n', old: '  ', neu: 'r', expected: undefined },
  ])('$name', ({ file, old, neu, expected }) => {
    expect(fileBasedDiff(file, old, neu)).toEqual(expected);
  });

  it.each([
    { oldText: 'a\nb\nc\n', newText: 'a\nB\nc\nd\n', counts: { added: 2, removed: 1 } },
    { oldText: '', newText: 'x\ny', counts: { added: 2, removed: 0 } },
    { oldText: 'a\nb\n', newText: 'a\nb\n', counts: { added: 0, removed: 0 } },
    { oldText: 'a\nb\nc', newText: 'c\nb\na', counts: { added: 2, removed: 2 } },
  ])('counts $oldText -> $newText', ({ oldText, newText, counts }) => {
    expect(diffCounts(oldText, newText)).toEqual(counts);
  });
});

describe('tool call view', () => {
  it('titles a read step by the lines of the file it read and shows them as code of its language', async () => {
    const fake = await setup({ 'src/app.ts': lines(120, (i) => `const v${i} = ${i};`) });
    await update(fake, {
      sessionUpdate: 'tool_call',
      toolCallId: 'r1',
      kind: 'read',
      title: 'Read src/app.ts',
      status: 'completed',
      rawInput: { file_path: `${WS}/src/app.ts` },
      content: [{ type: 'content', content: { type: 'text', text: 'const v1 = 1;\nconst v2 = 2;' } }],
    });
    await waitFor(() => expect(within(step('r1')).getByTestId('tool-call-title').textContent).toBe('Read 120 lines'));
    expect(within(step('r1')).getByTestId('tool-call-file').textContent).toContain('app.ts');
    await openStep('r1');
    const code = await within(step('r1')).findByTestId('code-view');
    expect(code.textContent).toContain('const v120 = 120;');
    expect(code.innerHTML).toContain('hljs');
  });

  it('shows an edit step as a diff of its file with two lines of context, counted from the file', async () => {
    const fake = await setup({ 'notes.md': lines(10) });
    await update(fake, {
      sessionUpdate: 'tool_call',
      toolCallId: 'e1',
      kind: 'edit',
      title: 'Edit notes.md',
      status: 'in_progress',
      rawInput: { file_path: `${WS}/notes.md` },
      content: [{ type: 'diff', path: `${WS}/notes.md`, oldText: 'line 5', newText: 'line five\nline 5b' }],
    });
    await openStep('e1');
    const diff = await within(step('e1')).findByTestId('tool-call-diff');
    await waitFor(() =>
      expect([...diff.querySelectorAll('.diff-row')].map((r) => (r as HTMLElement).dataset.kind)).toEqual([
        'omitted', 'context', 'context', 'removed', 'added', 'added', 'context', 'context', 'omitted',
      ]),
    );
    expect(within(step('e1')).getByTestId('diff-counts').textContent).toBe('+2 -1');
  });

  it('shows the live output of a running command, then its end', async () => {
    const fake = await setup({});
    await update(fake, {
      sessionUpdate: 'tool_call',
      toolCallId: 'x1',
      kind: 'execute',
      title: 'Run tests',
      status: 'in_progress',
      rawInput: { command: 'npm test', description: 'Run tests' },
      content: [{ type: 'terminal', terminalId: 'term-1' }],
    });
    await openStep('x1');
    const view = () => within(step('x1')).getByTestId('terminal-view');
    await waitFor(() => expect(view().textContent).toBe('> npm test\nWaiting for output...'));
    act(() => applyTerminalOutput({ terminalId: 'term-1', chunk: 'PASS one\n', isIncremental: true }));
    expect(view().textContent).toBe('> npm test\nPASS one\n');
    act(() => applyTerminalOutput({ terminalId: 'term-1', chunk: 'PASS two\n', isIncremental: true }));
    expect(view().textContent).toBe('> npm test\nPASS one\nPASS two\n');
    act(() => applyTerminalExit({ terminalId: 'term-1', exitCode: 0 }));
    expect(view().dataset.running).toBe('false');
    act(() => applyTerminalOutput({ terminalId: 'term-2', chunk: '', isIncremental: false }));
    await update(fake, {
      sessionUpdate: 'tool_call',
      toolCallId: 'x2',
      kind: 'execute',
      title: 'Quiet',
      status: 'in_progress',
      rawInput: { command: 'true' },
      content: [{ type: 'terminal', terminalId: 'term-2' }],
    });
    await openStep('x2');
    await waitFor(() => expect(within(step('x2')).getByTestId('terminal-view').textContent).toBe('> true\nNo output'));
  });

  it('shows a replayed command with its stored output, not the live terminal of the same id', async () => {
    const fake = await setup({});
    act(() => useTerminalOutputStore.getState().appendOutput('old-term', 'LIVE TEXT', true));
    act(() => appEvents.emit('prepare-history-session', { sessionId: 'h1', agentId: 'claude-code', agentInstanceId: 'inst-1' }));
    await waitFor(() => expect(screen.getByTestId('session-status').dataset.sessionId).toBe('h1'));
    act(() =>
      fake.emit('agent-session-update', {
        agentId: 'claude-code',
        response: {
          sessionId: 'h1',
          update: {
            sessionUpdate: 'tool_call',
            toolCallId: 'old',
            kind: 'execute',
            title: 'Build',
            status: 'completed',
            rawInput: { command: 'make' },
            content: [{ type: 'terminal', terminalId: 'old-term', terminalOutput: 'stored output\n' }],
          },
        },
      }),
    );
    await openStep('old');
    await waitFor(() => expect(within(step('old')).getByTestId('terminal-view').textContent).toBe('> make\nstored output\n'));
  });
});
