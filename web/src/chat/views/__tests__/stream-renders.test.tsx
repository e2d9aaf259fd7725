// What a streamed piece renders again: only the growing tail of the message (not the blocks and
// segments before it), and not the composer below the list, whose part of the panel's state a
// piece of the conversation does not change.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { installFakeNative, type FakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';
import { useWorkerStore, type WorkerRecord } from '../../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../../shell/stores/workspace-store';
import { usePermissionStore } from '../../permissions/permission-store';
import { useAgentStore } from '../../../shell/stores/agent-store';
import { ChatPanel } from '../ChatPanel';
import { Markdown, paragraphSegments } from '../Markdown';

// Renders of the Markdown renderer by the text it was given, and of the composer's mode selector
// (which renders whenever the composer does).
const counts = vi.hoisted(() => ({ markdown: new Map<string, number>(), modeSelector: 0 }));

vi.mock('react-markdown', async (importOriginal) => {
  const real = await importOriginal<typeof import('react-markdown')>();
  function Counted(props: Parameters<typeof real.default>[0]) {
    const text = String(props.children ?? '');
    counts.markdown.set(text, (counts.markdown.get(text) ?? 0) + 1);
    return real.default(props);
  }
  return { ...real, default: Counted };
});

vi.mock('../SessionControls', async (importOriginal) => {
  const real = await importOriginal<typeof import('../SessionControls')>();
  function ModeSelector(props: Parameters<typeof real.ModeSelector>[0]) {
    counts.modeSelector += 1;
    return real.ModeSelector(props);
  }
  return { ...real, ModeSelector };
});

afterEach(cleanup);
beforeEach(() => {
  counts.markdown.clear();
  counts.modeSelector = 0;
});

const words = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `w${from + i}`).join(' ');
// Words with some in emphasis, so that every segment goes through the renderer (plain text does not).
const marked = (n: number) => Array.from({ length: n }, (_, i) => (i % 7 === 3 ? `*w${i}*` : `w${i}`)).join(' ');

describe('a growing message', () => {
  it('renders again only its last segment; the blocks and segments before it stay', () => {
    const head = '# Title\n\nA first paragraph.\n\n- a list\n- of two\n\n';
    let text = `${head}${marked(400)}`;
    const { rerender } = render(<Markdown text={text} />);
    const before = paragraphSegments(text.slice(head.length))!;
    expect(before.length).toBeGreaterThan(2);
    counts.markdown.clear();
    for (let i = 0; i < 5; i++) {
      text += ` ${words(3, 1000 + 3 * i)}`;
      rerender(<Markdown text={text} />);
    }
    const after = paragraphSegments(text.slice(head.length))!;
    // The segments grew at the end only; each render was of the last one as it grew.
    expect(after.slice(0, -1)).toEqual(before.slice(0, -1));
    expect([...counts.markdown.keys()].every((t) => t.startsWith(before[before.length - 1]))).toBe(true);
    expect([...counts.markdown.values()].reduce((a, b) => a + b, 0)).toBe(5);
    expect(screen.getByText('Title')).toBeTruthy();
  });
});

const worker: WorkerRecord = { id: 'claude-code-default', agent: ClaudeCodeAgent, removable: false };

async function streamingPanel(): Promise<FakeNative> {
  const fake = installFakeNative();
  fake.handlers.service_initialize_agent = () => ({ protocolVersion: 1, _meta: { 'quarn/agentInstanceId': 'inst-1' } });
  fake.handlers.service_new_session = () => ({
    sessionId: 's1',
    modes: { currentModeId: 'default', availableModes: [{ id: 'default', name: 'Default' }] },
  });
  fake.handlers.start_file_watchers = () => null;
  fake.handlers.stop_file_watchers = () => null;
  fake.handlers.service_prompt = () => new Promise<void>(() => {});
  usePermissionStore.getState().clearAll();
  useWorkspaceStore.setState({ currentWorkspace: '/home/ada/project', hasSwitchedWorkspace: 1 });
  useWorkerStore.setState({ workers: [{ ...worker }], currentWorkerId: worker.id });
  useAgentStore.setState({ agents: [ClaudeCodeAgent] });
  render(<ChatPanel worker={worker} visible bindHandle={() => {}} onFirstMessage={() => {}} />);
  await waitFor(() => expect(screen.getByTestId('session-status').dataset.status).toBe('available'));
  const box = screen.getByTestId('composer-input');
  fireEvent.change(box, { target: { value: 'hello' } });
  fireEvent.keyDown(box, { key: 'Enter' });
  await waitFor(() => expect(screen.getByTestId('stop-button')).toBeTruthy());
  return fake;
}

const chunk = (fake: FakeNative, text: string) =>
  act(() => fake.emit('agent-session-update', { agentId: 'claude-code', response: { sessionId: 's1', update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } } } }));

const reply = () => screen.getAllByTestId('message').find((m) => m.dataset.role === 'assistant')?.textContent ?? '';

describe('the composer while a reply streams', () => {
  it('is not rendered again by the pieces of the reply, and is by a change of its own state', async () => {
    const fake = await streamingPanel();
    expect(counts.modeSelector).toBeGreaterThan(0);
    const before = counts.modeSelector;
    for (let i = 0; i < 4; i++) {
      chunk(fake, `piece${i} `);
      await waitFor(() => expect(reply()).toContain(`piece${i}`));
    }
    expect(counts.modeSelector).toBe(before);
    fireEvent.change(screen.getByTestId('composer-input'), { target: { value: 'next' } });
    await waitFor(() => expect(counts.modeSelector).toBeGreaterThan(before));
    expect((screen.getByTestId('composer-input') as HTMLTextAreaElement).value).toBe('next');
  });
});

describe('the toasts’ place above the composer', () => {
  it('is read on a scroll around the composer or a resize, not on a scroll of the list, and set when it changes', async () => {
    await streamingPanel();
    const form = screen.getByTestId('composer-input').closest('form')!;
    const read = vi.spyOn(form, 'getBoundingClientRect');
    const set = vi.spyOn(document.documentElement.style, 'setProperty');
    fireEvent.scroll(screen.getByTestId('conversation-list'));
    expect(read).not.toHaveBeenCalled();
    fireEvent.scroll(document);
    expect(read).toHaveBeenCalledTimes(1);
    window.dispatchEvent(new Event('resize'));
    expect(read).toHaveBeenCalledTimes(2);
    // The place did not change since the composer mounted: the root's style is left alone.
    expect(set).not.toHaveBeenCalled();
    read.mockReturnValue({ top: 100 } as DOMRect);
    window.dispatchEvent(new Event('resize'));
    expect(set).toHaveBeenCalledWith('--toast-bottom-offset', `${Math.max(154, window.innerHeight - 100 + 16)}px`);
  });
});
