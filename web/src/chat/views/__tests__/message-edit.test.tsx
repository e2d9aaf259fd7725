// The edit form of a sent message and the message's hover actions, in a chat panel against a
// stand-in desktop: the edited prompt reaches the agent with the message's context blocks and
// files, Escape, a click outside and an empty text send nothing, and a narrow panel keeps the
// actions in view.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { installFakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';
import { useAgentStore } from '../../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../../shell/stores/workspace-store';
import { ConversationWidthContext } from '../../../shell/workspace/WorkspacePage';
import { MemoryFiles } from '../../../review/__tests__/memory-files';
import { useMessageDiffStore, useMessageHistoryStore } from '../../../review/stores';
import { ChatPanel } from '../ChatPanel';
import { editedPrompt, splitContextBlocks } from '../../composer/edit-message';

afterEach(cleanup);

const WS = '/home/ada/project';
const worker: WorkerRecord = { id: 'claude-code-default', agent: ClaudeCodeAgent, removable: false };

const MODES = { currentModeId: 'default', availableModes: [{ id: 'default', name: 'Default' }, { id: 'plan', name: 'Plan' }] };

function setup(width = 900) {
  const fake = installFakeNative({ home: '/home/ada' });
  const mem = new MemoryFiles('/home/ada', WS);
  mem.seed({ 'a.txt': 'a\n' });
  Object.assign(fake.handlers, mem.handlers());
  const turns: (() => void)[] = [];
  fake.handlers.service_initialize_agent = () => ({ protocolVersion: 1, _meta: { 'quarn/agentInstanceId': 'inst-1' } });
  fake.handlers.service_new_session = () => ({ sessionId: 's1', modes: MODES });
  for (const c of ['start_file_watchers', 'stop_file_watchers', 'service_cancel', 'service_get_session_modes']) fake.handlers[c] = () => null;
  fake.handlers.service_prompt = () => new Promise<void>((resolve) => turns.push(resolve));
  fake.handlers.service_revert_to_message = () => ({ success: true });
  fake.handlers.read_file_as_base64 = () => 'iVBORw0KGgo=';
  fake.handlers.read_directory = (args) => (args.dirPath === WS ? [{ name: 'a.txt', path: `${WS}/a.txt`, isDirectory: false }] : []);
  useWorkspaceStore.setState({ currentWorkspace: WS, hasSwitchedWorkspace: 1 });
  useWorkerStore.setState({ workers: [{ ...worker }], currentWorkerId: worker.id });
  useAgentStore.setState({ agents: [ClaudeCodeAgent] });
  useMessageHistoryStore.setState({ actions: {} });
  useMessageDiffStore.getState().clearAll();
  render(
    <ConversationWidthContext.Provider value={{ width, stage: 'desktop' as never }}>
      <ChatPanel worker={worker} visible bindHandle={() => {}} onFirstMessage={() => {}} />
    </ConversationWidthContext.Provider>,
  );
  return { fake, turns };
}

async function sendAndFinish(text: string, turns: (() => void)[]) {
  await waitFor(() => expect(screen.getByTestId('session-status').dataset.status).toBe('available'));
  const box = screen.getByTestId('composer-input');
  fireEvent.change(box, { target: { value: text } });
  fireEvent.keyDown(box, { key: 'Enter' });
  await waitFor(() => expect(turns).toHaveLength(1));
  await act(async () => turns.shift()!());
  await waitFor(() => expect(screen.getByTestId('send-button')).toBeTruthy());
}

const userMessage = () => screen.getAllByTestId('message').find((m) => m.dataset.role === 'user')!;
const texts = (prompt: unknown) => (prompt as { type: string; text?: string }[]).filter((b) => b.type === 'text').map((b) => b.text);

describe('edit form of a sent message', () => {
  it.each([
    { content: 'fix it', text: 'fix it', blocks: [] as string[] },
    { content: 'fix it\n\n<context path="a">A</context>', text: 'fix it', blocks: ['<context path="a">A</context>'] },
    { content: '<context>x</context> one <context k="2">y\nz</context>', text: 'one', blocks: ['<context>x</context>', '<context k="2">y\nz</context>'] },
  ])('takes the context blocks out of "$content" and puts them back after the edit', ({ content, text, blocks }) => {
    expect(splitContextBlocks(content)).toEqual({ text, blocks });
    expect(editedPrompt(` ${text} again `, blocks)).toBe([`${text} again`, ...blocks].join('\n\n'));
    expect(editedPrompt('  \n', blocks)).toBeNull();
  });

  it('sends the edited text with the context block to the agent, in place of the old round', async () => {
    const { fake, turns } = setup();
    await sendAndFinish('fix it\n\n<context path="a.txt">A</context>', turns);
    fireEvent.click(within(userMessage()).getByTestId('message-edit'));
    const input = screen.getByTestId('message-edit-input') as HTMLTextAreaElement;
    expect(input.value).toBe('fix it');
    expect(input.placeholder).toBe('Edit your message...');
    expect(input.name).toBe('message');
    fireEvent.change(input, { target: { value: 'fix both' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(fake.callsOf('service_prompt')).toHaveLength(2));
    expect(texts(fake.callsOf('service_prompt')[1].prompt)).toEqual(['fix both\n\n<context path="a.txt">A</context>']);
    expect(fake.callsOf('service_revert_to_message')).toHaveLength(1);
    expect(screen.getAllByTestId('message').filter((m) => m.dataset.role === 'user')).toHaveLength(1);
    expect(screen.queryByTestId('message-edit-form')).toBeNull();
  });

  it.each([
    { name: 'Escape', leave: () => fireEvent.keyDown(screen.getByTestId('message-edit-input'), { key: 'Escape' }), gone: true },
    { name: 'a click outside the form', leave: () => fireEvent.mouseDown(document.body), gone: true },
    { name: 'a click inside a dialog', leave: () => {
        const d = document.createElement('div');
        d.setAttribute('role', 'dialog');
        document.body.appendChild(d);
        fireEvent.mouseDown(d);
        d.remove();
      }, gone: false },
    { name: 'Enter on an empty text', leave: () => {
        const input = screen.getByTestId('message-edit-input');
        fireEvent.change(input, { target: { value: '   ' } });
        fireEvent.keyDown(input, { key: 'Enter' });
      }, gone: false },
  ])('$name sends nothing', async ({ leave, gone }) => {
    const { fake, turns } = setup();
    await sendAndFinish('first', turns);
    fireEvent.click(within(userMessage()).getByTestId('message-edit'));
    act(() => leave());
    await new Promise((r) => setTimeout(r, 150));
    expect(fake.callsOf('service_prompt')).toHaveLength(1);
    expect(screen.queryByTestId('message-edit-form') === null).toBe(gone);
    expect(screen.getAllByTestId('message').filter((m) => m.dataset.role === 'user').map((m) => m.querySelector('.user-text')?.textContent)).toEqual(['first']);
  });

  it.each([
    { width: 900, selectors: true },
    { width: 300, selectors: false },
  ])('in a conversation $width px wide shows the tool row, and the mode and model selectors: $selectors', async ({ width, selectors }) => {
    const { turns } = setup(width);
    await sendAndFinish('first', turns);
    fireEvent.click(within(userMessage()).getByTestId('message-edit'));
    const form = within(screen.getByTestId('message-edit-form'));
    expect(['Attach files', 'Reference project files & resources', 'Thinking'].map((label) => !!form.queryByLabelText(label))).toEqual([true, true, true]);
    expect([!!form.queryByTestId('mode-selector'), !!form.queryByTestId('model-selector')]).toEqual([selectors, selectors]);
  });

  it('sends the edited text with a file referenced and thinking switched on in the form', async () => {
    const { fake, turns } = setup();
    await sendAndFinish('first', turns);
    fireEvent.click(within(userMessage()).getByTestId('message-edit'));
    const form = within(screen.getByTestId('message-edit-form'));
    fireEvent.click(form.getByLabelText('Thinking'));
    expect(form.getByLabelText('Thinking').getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(form.getByTestId('mention-button'));
    const picker = form.getByTestId('mention-picker');
    fireEvent.click(picker.querySelector('[data-category="files"]')!);
    await waitFor(() => expect(picker.querySelector(`[data-mention-id="${WS}/a.txt"]`)).toBeTruthy());
    fireEvent.click(picker.querySelector(`[data-mention-id="${WS}/a.txt"]`)!);
    expect(form.getAllByTestId('mention-chip').map((c) => c.textContent)).toEqual(['@a.txt']);
    fireEvent.change(form.getByTestId('message-edit-input'), { target: { value: 'first, again' } });
    fireEvent.click(form.getByTestId('message-edit-send'));
    await waitFor(() => expect(fake.callsOf('service_prompt')).toHaveLength(2));
    expect(fake.callsOf('service_prompt')[1].prompt).toEqual([
      { type: 'text', text: 'first, again' },
      { type: 'resource', resource: { uri: `file://${WS}/a.txt`, text: 'a\n', mimeType: 'text/plain' } },
      { type: 'text', text: '<thinking>ultrathink</thinking>' },
    ]);
  });

  it('sends an image of the message again with the edited text', async () => {
    const { fake, turns } = setup();
    await waitFor(() => expect(screen.getByTestId('session-status').dataset.status).toBe('available'));
    act(() => fake.emit('drag-drop', { paths: [`${WS}/shot.png`] }));
    await sendAndFinish('look', turns);
    fireEvent.click(within(userMessage()).getByTestId('message-edit'));
    const form = await screen.findByTestId('message-edit-form');
    await waitFor(() => expect(form.querySelector('img')?.getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo='));
    fireEvent.change(screen.getByTestId('message-edit-input'), { target: { value: 'look again' } });
    fireEvent.click(screen.getByTestId('message-edit-send'));
    await waitFor(() => expect(fake.callsOf('service_prompt')).toHaveLength(2));
    expect(fake.callsOf('service_prompt')[1].prompt).toEqual([
      { type: 'text', text: 'look again' },
      { type: 'image', mimeType: 'image/png', data: 'iVBORw0KGgo=' },
    ]);
  });

  it('sends its own files alone: what waits in the composer\'s strip is not sent with the edit', async () => {
    const { fake, turns } = setup();
    await sendAndFinish('first', turns);
    act(() => fake.emit('drag-drop', { paths: [`${WS}/shot.png`] }));
    await waitFor(() => expect(screen.getAllByTestId('attachment')).toHaveLength(1));
    fireEvent.click(within(userMessage()).getByTestId('message-edit'));
    fireEvent.change(screen.getByTestId('message-edit-input'), { target: { value: 'first, again' } });
    fireEvent.click(screen.getByTestId('message-edit-send'));
    await waitFor(() => expect(fake.callsOf('service_prompt')).toHaveLength(2));
    expect(fake.callsOf('service_prompt')[1].prompt).toEqual([{ type: 'text', text: 'first, again' }]);
  });
});

describe('hover actions of a sent message', () => {
  const writeText = vi.fn(async () => {});
  beforeEach(() => {
    writeText.mockClear();
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  });
  afterEach(() => void delete (navigator as { clipboard?: unknown }).clipboard);

  it.each([
    { width: 900, compact: false },
    { width: 480, compact: true },
  ])('a panel $width px wide keeps the actions in view: $compact', async ({ width, compact }) => {
    const { turns } = setup(width);
    await sendAndFinish('first', turns);
    expect(screen.getByTestId('chat-panel').classList.contains('compact')).toBe(compact);
    const actions = within(userMessage());
    expect(['message-edit', 'message-restore', 'message-copy'].map((id) => !!actions.queryByTestId(id))).toEqual([true, true, true]);
    // No diff is known for the message, so there is nothing to show.
    expect(actions.queryByTestId('message-show-diff')).toBeNull();
  });

  it('hides them while a turn runs without changing the sent message, and a hidden one does nothing', async () => {
    const { turns } = setup();
    await sendAndFinish('first', turns);
    const first = userMessage();
    const changed: MutationRecord[] = [];
    const observer = new MutationObserver((records) => changed.push(...records));
    observer.observe(first, { subtree: true, childList: true, attributes: true, characterData: true });
    const box = screen.getByTestId('composer-input');
    fireEvent.change(box, { target: { value: 'second' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await waitFor(() => expect(turns).toHaveLength(1));
    expect(screen.getByTestId('chat-panel').dataset.streaming).toBe('true');
    fireEvent.click(within(first).getByTestId('message-edit'));
    expect(screen.queryByTestId('message-edit-form')).toBeNull();
    // Copy Message is one of them: hidden with the others, and it copies nothing.
    expect(within(first).getByTestId('message-copy').closest('.message-idle-actions')).toBeTruthy();
    fireEvent.click(within(first).getByTestId('message-copy'));
    await act(async () => {});
    expect(writeText).not.toHaveBeenCalled();
    await act(async () => turns.shift()!());
    await waitFor(() => expect(screen.getByTestId('chat-panel').dataset.streaming).toBeUndefined());
    observer.disconnect();
    expect(changed).toEqual([]);
    // Once the turn ended it copies the message's text.
    fireEvent.click(within(first).getByTestId('message-copy'));
    await waitFor(() => expect(writeText).toHaveBeenCalledWith('first'));
  });
});
