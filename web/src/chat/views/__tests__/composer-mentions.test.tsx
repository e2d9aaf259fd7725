// The composer's mention picker, mention chips and window drops, in a chat panel against a
// stand-in of the desktop program: the chosen mentions become the prompt's content blocks.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { installFakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';
import { useWorkerStore, type WorkerRecord } from '../../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../../shell/stores/workspace-store';
import { usePermissionStore } from '../../permissions/permission-store';
import { useAgentStore } from '../../../shell/stores/agent-store';
import { ChatPanel } from '../ChatPanel';
import { BUILT_IN_COMMANDS } from '../../composer/slash-commands';
import { useCommandFilesStore } from '../../../settings/agents/command-files-store';
import { registerMcp } from '../../../settings/mcp/session-link';

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});

const worker: WorkerRecord = { id: 'claude-code-default', agent: ClaudeCodeAgent, removable: false };
const ROOT = '/home/ada/project';

async function setup() {
  const fake = installFakeNative();
  fake.handlers.service_initialize_agent = () => ({ protocolVersion: 1, _meta: { 'quarn/agentInstanceId': 'inst-1' } });
  fake.handlers.service_new_session = () => ({ sessionId: 's1', modes: { currentModeId: 'default', availableModes: [] } });
  fake.handlers.start_file_watchers = () => null;
  fake.handlers.stop_file_watchers = () => null;
  fake.handlers.service_prompt = () => new Promise<void>(() => {});
  fake.handlers.read_directory = (args) =>
    args.dirPath === ROOT
      ? [
          { name: 'notes.md', path: `${ROOT}/notes.md`, isDirectory: false },
          { name: 'secret.md', path: `${ROOT}/secret.md`, isDirectory: false },
          { name: 'src', path: `${ROOT}/src`, isDirectory: true },
        ]
      : [];
  fake.handlers.read_file = (args) => {
    if (args.filePath === `${ROOT}/notes.md`) return '# Notes';
    throw new Error('Permission denied');
  };
  window.localStorage.setItem('mcp-config', JSON.stringify({ mcp: { mcpServers: { filesystem: { command: 'fs' }, off: {} } } }));
  window.localStorage.setItem('mcp-enabled-states', JSON.stringify({ 'mcp-filesystem': true }));
  registerMcp();
  usePermissionStore.getState().clearAll();
  useWorkspaceStore.setState({ currentWorkspace: ROOT, hasSwitchedWorkspace: 1 });
  useWorkerStore.setState({ workers: [{ ...worker }], currentWorkerId: worker.id });
  useAgentStore.setState({ agents: [ClaudeCodeAgent] });
  render(<ChatPanel worker={worker} visible bindHandle={() => {}} onFirstMessage={() => {}} />);
  await waitFor(() => expect(screen.getByTestId('session-status').dataset.status).toBe('available'));
  return fake;
}

const box = () => screen.getByTestId('composer-input') as HTMLTextAreaElement;
const chips = () => screen.queryAllByTestId('mention-chip').map((c) => c.textContent);

async function pick(category: 'mcp' | 'files', id: string) {
  fireEvent.change(box(), { target: { value: '@' } });
  const picker = await screen.findByTestId('mention-picker');
  if (category === 'files') fireEvent.click(picker.querySelector('[data-category="files"]')!);
  await waitFor(() => expect(picker.querySelector(`[data-mention-id="${id}"]`)).toBeTruthy());
  fireEvent.click(picker.querySelector(`[data-mention-id="${id}"]`)!);
  expect(screen.queryByTestId('mention-picker')).toBeNull();
  expect(box().value).toBe('');
}

describe('composer mentions', () => {
  it.each([
    {
      name: 'a readable file, then an MCP server',
      picks: [['files', `${ROOT}/notes.md`], ['mcp', 'mcp-filesystem']] as const,
      chips: ['@notes.md', '@filesystem'],
      blocks: [
        { type: 'text', text: 'explain' },
        { type: 'resource', resource: { uri: `file://${ROOT}/notes.md`, text: '# Notes', mimeType: 'text/markdown' } },
        { type: 'text', text: '[MCP Server: filesystem]' },
      ],
    },
    {
      name: 'an unreadable file and a folder',
      picks: [['files', `${ROOT}/secret.md`], ['files', `${ROOT}/src`]] as const,
      chips: ['@secret.md', '@src'],
      blocks: [
        { type: 'text', text: 'explain' },
        { type: 'resource_link', uri: `file://${ROOT}/secret.md`, name: '@secret.md' },
        { type: 'resource_link', uri: `file://${ROOT}/src`, name: '@src' },
      ],
    },
  ])('$name become chips and the prompt’s blocks in order', async ({ picks, chips: shown, blocks }) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const fake = await setup();
    for (const [category, id] of picks) await pick(category, id);
    expect(chips()).toEqual(shown);
    fireEvent.change(box(), { target: { value: 'explain' } });
    fireEvent.keyDown(box(), { key: 'Enter' });
    await waitFor(() => expect(fake.callsOf('service_prompt')).toHaveLength(1));
    expect(fake.callsOf('service_prompt')[0].prompt).toEqual(blocks);
    expect(chips()).toEqual([]);
    const user = screen.getAllByTestId('message').find((m) => m.dataset.role === 'user')!;
    expect(user.textContent).toContain(`${shown.join(' ')} explain`);
  });

  it('lists only enabled servers, and Backspace in an empty box takes back the last mention', async () => {
    await setup();
    fireEvent.change(box(), { target: { value: '@' } });
    const picker = await screen.findByTestId('mention-picker');
    await waitFor(() => expect(picker.querySelectorAll('[data-testid="mention-option"]')).toHaveLength(1));
    // Keys: Right to the items, Enter chooses the highlighted one.
    fireEvent.keyDown(picker, { key: 'ArrowRight' });
    fireEvent.keyDown(picker, { key: 'Enter' });
    expect(chips()).toEqual(['@filesystem']);
    fireEvent.keyDown(box(), { key: 'Backspace' });
    expect(chips()).toEqual([]);
  });

  it('offers the MCP store’s servers as reloaded on opening, with the mark of a failed probe', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fake = await setup();
    fake.handlers.test_mcp_http_server = () => ({ success: false, error: 'connection refused' });
    // Switched on in the settings after the page loaded its configuration.
    window.localStorage.setItem(
      'mcp-config',
      JSON.stringify({ mcp: { mcpServers: { filesystem: { command: 'fs' }, off: {}, remote: { type: 'http', url: 'http://127.0.0.1:9/mcp' } } } }),
    );
    window.localStorage.setItem('mcp-enabled-states', JSON.stringify({ 'mcp-filesystem': true, 'mcp-remote': true }));
    fireEvent.change(box(), { target: { value: '@' } });
    const picker = await screen.findByTestId('mention-picker');
    const option = (id: string) => picker.querySelector(`[data-mention-id="${id}"]`);
    await waitFor(() => expect(option('mcp-remote')?.querySelector('.mention-error')?.textContent).toBe('!'));
    expect(option('mcp-filesystem')?.querySelector('.mention-error')).toBeNull();
    expect(option('mcp-off')).toBeNull();
    expect(fake.callsOf('test_mcp_http_server')).toHaveLength(1);
  });

  it('turns the window’s dropped files into attachments', async () => {
    const fake = await setup();
    act(() => fake.emit('drag-drop', { paths: [`${ROOT}/a.png`, `${ROOT}/b.txt`], position: { x: 0, y: 0 } }));
    await waitFor(() => expect(document.querySelectorAll('.attachment-chip')).toHaveLength(2));
    expect([...document.querySelectorAll('.attachment-chip .attachment-name')].map((c) => c.textContent)).toEqual(['a.png', 'b.txt']);
  });

  // A command file with an argument hint, as the command-files store would offer it.
  const review = { name: '/review', description: 'Review a pull request', argumentHint: '[pr-number]' };

  it.each([
    {
      name: 'a hinted command sent at once carries its hint',
      typed: '/rev',
      keyFirst: false,
      hint: '| [pr-number]',
      blocks: [{ type: 'text', text: '/review' }, { type: 'text', text: '/[pr-number] | [pr-number]' }],
    },
    {
      name: 'a key press after taking the command drops the hint',
      typed: '/rev',
      keyFirst: true,
      hint: '| [pr-number]',
      blocks: [{ type: 'text', text: '/review' }],
    },
    { name: 'a command without a hint adds no mention', typed: '/in', keyFirst: false, hint: null, blocks: [{ type: 'text', text: '/init' }] },
  ])('$name', async ({ typed, keyFirst, hint, blocks }) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    BUILT_IN_COMMANDS.push(review);
    try {
      const fake = await setup();
      fireEvent.change(box(), { target: { value: typed } });
      expect(document.querySelector('.command-popup')).toBeTruthy();
      fireEvent.keyDown(box(), { key: 'Enter' });
      expect(document.querySelector('.command-popup')).toBeNull();
      expect(screen.queryByTestId('command-hint')?.textContent ?? null).toBe(hint);
      expect(chips()).toEqual([]);
      if (keyFirst) {
        // Modified keys (shortcuts) leave the hint; a plain key takes it away.
        fireEvent.keyDown(box(), { key: 'c', ctrlKey: true });
        expect(screen.queryByTestId('command-hint')).toBeTruthy();
        fireEvent.keyDown(box(), { key: 'ArrowRight' });
        expect(screen.queryByTestId('command-hint')).toBeNull();
      }
      fireEvent.click(screen.getByTestId('send-button'));
      await waitFor(() => expect(fake.callsOf('service_prompt')).toHaveLength(1));
      expect(fake.callsOf('service_prompt')[0].prompt).toEqual(blocks);
      expect(screen.queryByTestId('command-hint')).toBeNull();
    } finally {
      BUILT_IN_COMMANDS.splice(BUILT_IN_COMMANDS.indexOf(review), 1);
    }
  });

  it('lists "/init", then only the command files with a name and a prompt that no built-in command has', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const file = (name: string, prompt: string, description?: string) => ({ name, prompt, content: prompt, filePath: `/home/ada/.claude/commands${name || '/x'}.md`, description });
    useCommandFilesStore.setState({
      commandFiles: [file('/init', 'my own init'), file('/idle', ''), file('', 'nameless'), file('/index', 'Index the code', 'Index it')],
    });
    try {
      await setup();
      fireEvent.change(box(), { target: { value: '/i' } });
      const rows = [...document.querySelectorAll('.command-popup .command-name')].map((r) => r.textContent);
      expect(rows).toEqual(['/init', '/index']);
      expect(document.querySelector('.command-popup')?.textContent).toContain('Initialize a new CLAUDE.md file');
      expect(errors.mock.calls.flat().join(' ')).not.toMatch(/same key/);
    } finally {
      useCommandFilesStore.setState({ commandFiles: [] });
    }
  });

  it('choosing a category empties the search and highlights its first item', async () => {
    await setup();
    fireEvent.change(box(), { target: { value: '@' } });
    const picker = await screen.findByTestId('mention-picker');
    const search = () => screen.getByTestId('mention-search') as HTMLInputElement;
    const highlighted = () => [...picker.querySelectorAll('[data-testid="mention-option"][aria-selected="true"]')].map((o) => o.getAttribute('data-mention-id'));
    await waitFor(() => expect(picker.querySelectorAll('[data-testid="mention-option"]')).toHaveLength(1));
    // An opening starts on the categories: no item is highlighted yet.
    expect(highlighted()).toEqual([]);
    for (const [category, first] of [['files', `${ROOT}/notes.md`], ['mcp', 'mcp-filesystem']] as const) {
      fireEvent.change(search(), { target: { value: 'nothing matches this' } });
      fireEvent.click(picker.querySelector(`[data-category="${category}"]`)!);
      expect(search().value).toBe('');
      await waitFor(() => expect(highlighted()).toEqual([first]));
    }
    // The keys act on the highlighted item.
    fireEvent.keyDown(picker, { key: 'Enter' });
    expect(chips()).toEqual(['@filesystem']);
  });
});

