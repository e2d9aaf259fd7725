import { useEffect } from 'react';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installFakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../agents/agents';
import type { WorkerRecord } from '../../stores/worker-store';

// jsdom lays nothing out, so the panel groups are plain containers here.
vi.mock('react-resizable-panels', () => ({
  Group: ({ children }: { children: React.ReactNode }) => <div data-group>{children}</div>,
  Panel: ({ children }: { children: React.ReactNode }) => <div data-panel>{children}</div>,
  Separator: () => <div data-separator />,
}));

afterEach(cleanup);

async function loadPage(seed?: (fake: ReturnType<typeof installFakeNative>) => void, label?: string) {
  const fake = installFakeNative({ label });
  seed?.(fake);
  vi.resetModules();
  const page = await import('../WorkspacePage');
  const global = await import('../../stores/global-store');
  const persist = await import('../../stores/persist');
  const ws = await import('../../stores/workspace-store');
  await persist.whenHydrated(ws.useWorkspaceStore);
  global.useGlobalStore.setState({ isHydrated: true });
  const agents = await import('../../stores/agent-store');
  agents.useAgentStore.setState({ loading: false });
  const windows = await import('../../stores/windows-store');
  return { ...page, ...global, ...windows, ...agents };
}

describe('workspace page', () => {
  it('with both sides collapsed shows the notice, whose buttons open each side on its own', async () => {
    const { WorkspacePage, useGlobalStore } = await loadPage();
    useGlobalStore.setState({ isConversationCollapsed: true, isSidebarCollapsed: true });
    render(<WorkspacePage />);
    expect(screen.getByText('No Panels Visible')).toBeTruthy();
    expect(screen.getByText('Use the buttons below to open Conversation or Preview')).toBeTruthy();
    act(() => fireEvent.click(screen.getByText('Open Preview')));
    expect(useGlobalStore.getState()).toMatchObject({ isSidebarCollapsed: false, isConversationCollapsed: true });
    expect(screen.queryByText('No Panels Visible')).toBeNull();
    expect(screen.getByTestId('preview-side')).toBeTruthy();
    expect(screen.queryByTestId('conversation-slot')).toBeNull();
    expect(screen.getByTestId('conversation-host').hidden).toBe(true);
  });

  // Collapsing the conversation side must not end the chats under it: a panel mounted again would
  // start a second agent process and show an empty conversation without its draft.
  it('keeps every worker’s chat mounted, hidden, while the conversation side is collapsed', async () => {
    const { WorkspacePage, useGlobalStore } = await loadPage();
    const slots = await import('../slots');
    const { useWorkerStore } = await import('../../stores/worker-store');
    const { useWorkspaceStore } = await import('../../stores/workspace-store');
    useWorkspaceStore.setState({ currentWorkspace: '/home/ada/p', workspaceName: 'p', hasSwitchedWorkspace: 1 });
    const workers: WorkerRecord[] = [
      { id: 'w1', agent: ClaudeCodeAgent, removable: false },
      { id: 'w2', agent: ClaudeCodeAgent, removable: true },
    ];
    useWorkerStore.setState({ workers, currentWorkerId: 'w1' });
    const mounts: string[] = [];
    const unmounts: string[] = [];
    function Chat({ worker }: { worker: WorkerRecord }) {
      useEffect(() => {
        mounts.push(worker.id);
        return () => void unmounts.push(worker.id);
      }, [worker.id]);
      return <textarea data-testid={`draft-${worker.id}`} defaultValue="" />;
    }
    slots.registerWorkspaceSlots({ ChatPanel: Chat });
    useGlobalStore.setState({ isSidebarCollapsed: true, isConversationCollapsed: false });
    render(<WorkspacePage />);
    const draft = screen.getByTestId('draft-w1') as HTMLTextAreaElement;
    fireEvent.change(draft, { target: { value: 'half a thought' } });
    expect(screen.getByTestId('conversation-host').hidden).toBe(false);
    // Collapsed alone, then with the preview open, then both sides: the same chats stay.
    act(() => useGlobalStore.getState().toggleConversationCollapsed());
    expect(screen.getByText('No Panels Visible')).toBeTruthy();
    expect(screen.getByTestId('conversation-host').hidden).toBe(true);
    act(() => useGlobalStore.setState({ isSidebarCollapsed: false }));
    expect(screen.getByTestId('conversation-host').hidden).toBe(true);
    act(() => useGlobalStore.getState().toggleConversationCollapsed());
    expect(screen.getByTestId('conversation-host').hidden).toBe(false);
    expect(screen.getByTestId('draft-w1')).toBe(draft);
    expect(draft.value).toBe('half a thought');
    expect(mounts).toEqual(['w1', 'w2']);
    expect(unmounts).toEqual([]);
    slots.registerWorkspaceSlots({ ChatPanel: undefined });
  });

  it('keeps the preview side mounted, frames in place, while it is collapsed', async () => {
    const { WorkspacePage, useGlobalStore } = await loadPage();
    const slots = await import('../slots');
    let mounts = 0;
    function Preview() {
      useEffect(() => void mounts++, []);
      return <iframe title="page" data-testid="page-frame" />;
    }
    slots.registerWorkspaceSlots({ PreviewPanel: Preview });
    useGlobalStore.setState({ isSidebarCollapsed: false, isConversationCollapsed: false });
    render(<WorkspacePage />);
    const frame = screen.getByTestId('page-frame');
    expect(screen.getByTestId('preview-host').hidden).toBe(false);
    // Collapsed, then both sides collapsed, then opened again: the same frame, never mounted again.
    act(() => useGlobalStore.setState({ isSidebarCollapsed: true }));
    expect(screen.getByTestId('preview-host').hidden).toBe(true);
    expect(screen.queryByTestId('preview-side')).toBeNull();
    act(() => useGlobalStore.setState({ isConversationCollapsed: true }));
    expect(screen.getByText('No Panels Visible')).toBeTruthy();
    act(() => useGlobalStore.setState({ isSidebarCollapsed: false, isConversationCollapsed: false }));
    expect(screen.getByTestId('preview-host').hidden).toBe(false);
    expect(screen.getByTestId('page-frame')).toBe(frame);
    expect(frame.isConnected).toBe(true);
    expect(mounts).toBe(1);
    slots.registerWorkspaceSlots({ PreviewPanel: undefined });
  });

  it('shows only a loading mark until the stores are hydrated', async () => {
    const { WorkspacePage, useGlobalStore } = await loadPage();
    useGlobalStore.setState({ isHydrated: false });
    render(<WorkspacePage />);
    expect(screen.getByLabelText('Loading')).toBeTruthy();
    expect(screen.queryByTestId('workspace')).toBeNull();
  });

  // The welcome page must not show before the agents are known: the loading mark would replace it
  // a moment later, and a click on it (a recent project) would be lost on the way.
  it('shows only a loading mark from the hydrated stores until the first agent list has answered', async () => {
    const fake = installFakeNative();
    let answer: (ids: string[]) => void = () => {};
    fake.handlers.service_list_agents = () => new Promise((resolve) => (answer = resolve));
    vi.resetModules();
    const { WorkspacePage } = await import('../WorkspacePage');
    const { useGlobalStore } = await import('../../stores/global-store');
    const { useAgentStore } = await import('../../stores/agent-store');
    useGlobalStore.setState({ isHydrated: true });
    render(<WorkspacePage />);
    expect(screen.getByLabelText('Loading')).toBeTruthy();
    const loaded = act(() => useAgentStore.getState().loadAgents());
    expect(screen.queryByTestId('workspace')).toBeNull();
    // The list is asked for once the agent store's stored copy is in.
    await vi.waitFor(() => expect(fake.callsOf('service_list_agents')).toHaveLength(1));
    expect(screen.queryByTestId('workspace')).toBeNull();
    answer(['claude-code']);
    await loaded;
    expect(screen.getByTestId('workspace')).toBeTruthy();
    expect(screen.queryByLabelText('Loading')).toBeNull();
  });
});

describe('window records', () => {
  const seedOld = (fake: ReturnType<typeof installFakeNative>) =>
    fake.kv.set('store.json', {
      'windows-storage': JSON.stringify({ state: { windows: [{ label: 'NewWindow-old', title: '/x' }] }, version: 1 }),
    });

  it.each([
    ['the main window starts the list afresh with its own record', 'main', [{ label: 'main', title: 'Untitled' }]],
    [
      'another window adds itself',
      'NewWindow-2',
      [
        { label: 'NewWindow-old', title: '/x' },
        { label: 'NewWindow-2', title: 'Untitled' },
      ],
    ],
  ])('%s', async (_name, label, expected) => {
    const { WorkspacePage, useWindowsStore } = await loadPage(seedOld, label);
    render(<WorkspacePage />);
    await act(async () => {
      await new Promise((r) => setTimeout(r, 10));
    });
    expect(useWindowsStore.getState().windows).toEqual(expected);
  });
});

describe('conversation header', () => {
  const worker = (status: WorkerRecord['status']): WorkerRecord => ({ id: 'w', agent: ClaudeCodeAgent, status });

  it('asks before starting a new chat while the worker is streaming', async () => {
    const { ConversationHeader } = await import('../ConversationHeader');
    const handle = { stopCurrentConversation: vi.fn(), cancelAndCreateSession: vi.fn(async () => {}) };
    render(<ConversationHeader worker={worker('streaming')} handle={handle} wide={false} />);
    fireEvent.click(screen.getByText('New Chat'));
    expect(screen.getByText('Content generation is in progress. Stop it and start a new chat?')).toBeTruthy();
    expect(handle.cancelAndCreateSession).not.toHaveBeenCalled();
    await act(async () => fireEvent.click(screen.getByText('Stop and Start New')));
    expect(handle.stopCurrentConversation).toHaveBeenCalled();
    expect(handle.cancelAndCreateSession).toHaveBeenCalledTimes(1);
  });

  it('starts at once on an idle worker', async () => {
    const { ConversationHeader } = await import('../ConversationHeader');
    const handle = { cancelAndCreateSession: vi.fn(async () => {}) };
    render(<ConversationHeader worker={worker('available')} handle={handle} wide={false} />);
    await act(async () => fireEvent.click(screen.getByText('New Chat')));
    expect(screen.queryByText('New Chat Confirmation')).toBeNull();
    expect(handle.cancelAndCreateSession).toHaveBeenCalledTimes(1);
  });

  it('logs when the chat panel offers no way to create a session', async () => {
    const { startNewChat } = await import('../ConversationHeader');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const flags: boolean[] = [];
    await startNewChat(worker('available'), {}, (v) => flags.push(v));
    expect(error).toHaveBeenCalledWith('❌ [WorkspaceHeader] ChatPanel cancelAndCreateSession method not available');
    expect(flags).toEqual([true, false]);
  });
});

describe('the signed-in user in the frame', () => {
  const ada = { id: 'u1', username: 'ada', email: 'ada.l@example.org', avatar_url: 'https://example.org/ada.png', provider: 'korb-auth' as const };

  // The accounts area wires the frame to the account store, as the page does at start.
  async function frame(fake = installFakeNative()) {
    vi.resetModules();
    const { registerAgentsAndAccounts } = await import('../../../settings/agents-and-accounts');
    registerAgentsAndAccounts();
    const { useQuarnAuthStore } = await import('../../../settings/accounts/auth-store');
    const { WelcomePage } = await import('../WelcomePage');
    const { WorkerStrip } = await import('../WorkerStrip');
    return { fake, useQuarnAuthStore, WelcomePage, WorkerStrip };
  }

  it.each([
    ['a user name', ada, 'Hello, ada.'],
    ['only an e-mail address', { ...ada, username: '' }, 'Hello, ada.l.'],
    ['neither', { ...ada, username: '', email: '' }, 'Hello, User.'],
  ])('greets a user with %s and offers Upgrade', async (_name, user, greeting) => {
    const { useQuarnAuthStore, WelcomePage } = await frame();
    act(() => useQuarnAuthStore.getState().set({ user, isAuthenticated: true, isLoading: false }));
    render(<WelcomePage />);
    expect(screen.getByTestId('welcome-greeting').textContent).toBe(`${greeting} Upgrade`);
    expect(screen.queryByText('Connect')).toBeNull();
  });

  it.each([
    ['korb-auth', 'https://korb.test/subscription'],
    ['tessor-auth', 'https://tessor.test/subscription'],
  ])('"Upgrade" of a %s account opens its provider\'s subscription page', async (provider, url) => {
    const fake = installFakeNative();
    fake.kv.set('store.json', { 'account-settings': { korbChatUrl: 'https://korb.test/', tessorSiteUrl: 'https://tessor.test' } });
    fake.handlers['plugin:opener|open_url'] = () => null;
    const { useQuarnAuthStore, WelcomePage } = await frame(fake);
    act(() => useQuarnAuthStore.getState().set({ user: { ...ada, provider: provider as 'korb-auth' }, isLoading: false }));
    render(<WelcomePage />);
    fireEvent.click(screen.getByText('Upgrade'));
    await vi.waitFor(() => expect(fake.callsOf('plugin:opener|open_url')).toEqual([{ url }]));
  });

  it('greets nobody while signed out', async () => {
    const { useQuarnAuthStore, WelcomePage } = await frame();
    act(() => useQuarnAuthStore.getState().set({ user: null, isLoading: false }));
    render(<WelcomePage />);
    expect(screen.getByTestId('welcome-greeting').textContent).toBe('Connect to get started. Connect');
  });

  it('shows a placeholder on the profile button while the accounts load, then the avatar or its fallback', async () => {
    const { useQuarnAuthStore, WorkerStrip } = await frame();
    act(() => useQuarnAuthStore.getState().set({ user: null, isLoading: true }));
    render(<WorkerStrip />);
    expect(screen.getByTestId('profile-placeholder')).toBeTruthy();
    expect(screen.queryByTestId('profile-button')).toBeNull();
    act(() => useQuarnAuthStore.getState().set({ user: ada, isLoading: false }));
    const avatar = () => screen.getByTestId('profile-button').querySelector('img')?.getAttribute('src');
    expect(screen.queryByTestId('profile-placeholder')).toBeNull();
    expect(avatar()).toBe('https://example.org/ada.png');
    act(() => useQuarnAuthStore.getState().set({ user: { ...ada, avatar_url: '' } }));
    expect(avatar()).toBe('/user-avatar.png');
    // Signed out: the generic person icon, no picture.
    act(() => useQuarnAuthStore.getState().set({ user: null }));
    expect(screen.getByTestId('profile-button').querySelector('img')).toBeNull();
    expect(screen.getByTestId('profile-button').querySelector('svg')).toBeTruthy();
  });

  it('a user already known while the accounts still load shows the avatar, not the placeholder', async () => {
    const { useQuarnAuthStore, WorkerStrip } = await frame();
    act(() => useQuarnAuthStore.getState().set({ user: ada, isLoading: true }));
    render(<WorkerStrip />);
    expect(screen.queryByTestId('profile-placeholder')).toBeNull();
    expect(screen.getByTestId('profile-button').querySelector('img')).toBeTruthy();
  });
});

describe('deleting a worker', () => {
  it("drops the worker's file-tree state", async () => {
    installFakeNative();
    vi.resetModules();
    const { registerPanel } = await import('../../../panel');
    registerPanel();
    const { useWorkerStore } = await import('../../stores/worker-store');
    const { useFileTreeStore, getFileTreeStateForWorker } = await import('../../../panel/filetree/file-tree-store');
    const { deleteWorkerAndSession } = await import('../WorkerStrip');
    const extra: WorkerRecord = { id: 'extra', agent: ClaudeCodeAgent, removable: true };
    useWorkerStore.setState({ workers: [{ id: 'w', agent: ClaudeCodeAgent, removable: false }, extra], currentWorkerId: 'extra' });
    useFileTreeStore.setState({ rootId: '/p/extra-root' });
    // Another worker becomes current: the tree of "extra" is kept aside for it.
    useWorkerStore.getState().setCurrentWorkerId('w');
    expect(getFileTreeStateForWorker('extra').rootId).toBe('/p/extra-root');
    await deleteWorkerAndSession(extra);
    expect(useFileTreeStore.getState().workerStates.extra).toBeUndefined();
    expect(getFileTreeStateForWorker('extra').rootId).not.toBe('/p/extra-root');
  });
});

describe('the frame’s looks', () => {
  it('fades the welcome page out, still showing it while it fades, once a project is opened', async () => {
    const { WorkspacePage } = await loadPage();
    const { useWorkspaceStore } = await import('../../stores/workspace-store');
    render(<WorkspacePage />);
    expect(screen.getByTestId('welcome-page').dataset.leaving).toBeUndefined();
    act(() => useWorkspaceStore.getState().setCurrentWorkspace('/home/ada/p'));
    const leaving = screen.getByTestId('welcome-page');
    expect(leaving.dataset.leaving).toBe('true');
    expect(leaving.className).toBe('welcome leaving');
    await act(() => new Promise((r) => setTimeout(r, 350)));
    expect(screen.queryByTestId('welcome-page')).toBeNull();
  });

  it('shows no fading welcome page where the loading mark stood in for it (a restart restores the project meanwhile)', async () => {
    const { WorkspacePage, useAgentStore } = await loadPage();
    const { useWorkspaceStore } = await import('../../stores/workspace-store');
    useAgentStore.setState({ loading: true });
    render(<WorkspacePage />);
    expect(screen.getByLabelText('Loading')).toBeTruthy();
    act(() => {
      useWorkspaceStore.getState().setCurrentWorkspace('/home/ada/p');
    });
    act(() => {
      useAgentStore.setState({ loading: false });
    });
    expect(screen.getByTestId('workspace').dataset.welcome).toBe('off');
    expect(screen.queryByTestId('welcome-page')).toBeNull();
  });

  it('draws each agent’s own mark, and a ring around the mark of a busy worker', async () => {
    installFakeNative();
    vi.resetModules();
    const { WorkerStrip } = await import('../WorkerStrip');
    const { useWorkerStore } = await import('../../stores/worker-store');
    const { QuarnAgents } = await import('../../agents/agents');
    const statuses = ['pending', 'streaming', 'available', 'unavailable'] as const;
    const agentOf = (i: number) => QuarnAgents[i % QuarnAgents.length];
    useWorkerStore.setState({ workers: statuses.map((status, i) => ({ id: `w${i}`, agent: agentOf(i), status })), currentWorkerId: 'w0' });
    render(<WorkerStrip />);
    const buttons = screen.getAllByTestId('agent-option');
    expect(buttons.map((b) => !!b.querySelector('[data-testid=worker-busy-ring]'))).toEqual([true, true, false, false]);
    const marks = buttons.map((b) => b.querySelector('[data-testid=agent-mark]')!);
    // A drawing, not a letter, and each agent's its own.
    expect(marks.map((m) => [m.tagName.toLowerCase(), m.textContent])).toEqual(statuses.map(() => ['svg', '']));
    const drawings = new Map(QuarnAgents.map((a, i) => [a.id, marks[i].innerHTML]));
    expect(new Set(drawings.values()).size).toBe(QuarnAgents.length);
    expect(marks[QuarnAgents.length].innerHTML).toBe(drawings.get(agentOf(QuarnAgents.length).id));
  });

  it.each([
    ['their emoji where a font draws it', (t: string) => (t === '\u{10FFFD}' ? 10 : 20), 'emoji'],
    ['their icon where no font draws the emoji', () => 10, 'icon'],
  ])('starter suggestions show %s', async (_name, measure, shown) => {
    const { setEmojiMeasureForTests } = await import('../emoji-probe');
    const { StarterSuggestions } = await import('../StarterSuggestions');
    setEmojiMeasureForTests(measure);
    try {
      render(<StarterSuggestions onSubmit={() => {}} />);
      const cards = [...document.querySelectorAll('.suggestion')];
      expect(cards).toHaveLength(3);
      const { STARTER_SUGGESTIONS } = await import('../suggestions');
      for (const card of cards) {
        const entry = STARTER_SUGGESTIONS.find((e) => e.title === card.querySelector('.suggestion-title')?.textContent)!;
        if (shown === 'emoji') expect(card.querySelector('[data-testid=suggestion-emoji]')?.textContent).toBe(entry.emoji);
        else expect([!!card.querySelector('[data-testid=suggestion-icon]'), card.querySelector('[data-testid=suggestion-emoji]')]).toEqual([true, null]);
      }
    } finally {
      setEmojiMeasureForTests(undefined);
    }
  });
});
