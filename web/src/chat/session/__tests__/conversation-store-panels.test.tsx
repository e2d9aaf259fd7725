// Two chat panels at once and the page's conversation store: each panel's list is kept under its
// own session, an entry another area adds to one session's copy enters that panel's list only,
// Stop cancels only its own session, a cut list is cut in the store too, and a subscriber's last
// publication holds the state a stream ended in.
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/react';
import { installFakeNative, type FakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';
import { useAgentStore } from '../../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../../shell/stores/workspace-store';
import { ChatPanel } from '../../views/ChatPanel';
import { conversationStore, PUBLISH_DELAY_MS } from '../../model/conversation-store';
import type { ConversationEntry } from '../../model/types';
import { useWorkerSessionMappingStore } from '../worker-session-mapping';
import { reviewPanels } from '../../../review/stores';

afterEach(cleanup);

const claude: WorkerRecord = { id: 'w-claude', agent: ClaudeCodeAgent, removable: false };
// A second Claude Code worker: a worker of an agent that is not signed in here offers sign-in only.
const second: WorkerRecord = { id: 'w-claude-2', agent: ClaudeCodeAgent };

function setup() {
  const fake = installFakeNative();
  let instances = 0;
  let sessions = 0;
  const turns: (() => void)[] = [];
  fake.handlers.service_initialize_agent = () => ({ protocolVersion: 1, _meta: { 'quarn/agentInstanceId': `inst-${++instances}` } });
  fake.handlers.service_new_session = () => ({ sessionId: `s${++sessions}` });
  fake.handlers.service_prompt = () => new Promise<void>((resolve) => turns.push(resolve));
  for (const c of ['start_file_watchers', 'stop_file_watchers', 'start_file_watcher', 'stop_file_watcher', 'service_destroy_instance', 'service_cancel', 'service_get_session_modes'])
    fake.handlers[c] = () => null;
  useWorkspaceStore.setState({ currentWorkspace: '/home/ada/project', hasSwitchedWorkspace: 1 });
  useWorkerStore.setState({ workers: [{ ...claude }, { ...second }], currentWorkerId: claude.id });
  useAgentStore.setState({ agents: [ClaudeCodeAgent] });
  useWorkerSessionMappingStore.getState().clearMappings();
  render(
    <>
      <ChatPanel worker={claude} visible bindHandle={() => {}} onFirstMessage={() => {}} />
      <ChatPanel worker={second} visible={false} bindHandle={() => {}} onFirstMessage={() => {}} />
    </>,
  );
  return { fake, turns };
}

const within = (workerId: string, testId: string) =>
  document.querySelector(`[data-worker-id="${workerId}"] [data-testid="${testId}"]`) as HTMLElement | null;
const sessionOf = (workerId: string) => within(workerId, 'session-status')?.dataset.sessionId;
const listOf = (workerId: string) =>
  [...document.querySelectorAll(`[data-worker-id="${workerId}"] [data-testid="message"]`)].map((m) => `${m.getAttribute('data-role')}:${m.textContent?.trim()}`);
const storeOf = (sessionId: string) =>
  (conversationStore.getState().conversations[sessionId]?.entries ?? []).map((e) =>
    e.type === 'user_message' ? `user:${e.content}` : e.type === 'assistant_message' ? `assistant:${e.chunks.map((c) => c.content).join('')}` : e.type === 'tool_call' ? `tool:${e.data.status}` : e.type,
  );

const say = (fake: FakeNative, sessionId: string, text: string) =>
  act(() => fake.emit('agent-session-update', { agentId: 'x', response: { sessionId, update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } } } }));
const toolCall = (fake: FakeNative, sessionId: string, toolCallId: string, status: string) =>
  act(() => fake.emit('agent-session-update', { agentId: 'x', response: { sessionId, update: { sessionUpdate: 'tool_call', toolCallId, status, kind: 'execute' } } }));

async function send(workerId: string, text: string) {
  const box = within(workerId, 'composer-input')!;
  fireEvent.change(box, { target: { value: text } });
  fireEvent.keyDown(box, { key: 'Enter' });
  await waitFor(() => expect(within(workerId, 'stop-button')).toBeTruthy());
}

async function bothStarted() {
  const started = setup();
  await waitFor(() => expect(sessionOf(claude.id)).toBe('s1'));
  act(() => {
    useWorkerStore.getState().setCurrentWorkerId(second.id);
  });
  await waitFor(() => expect(sessionOf(second.id)).toBe('s2'));
  await waitFor(() => expect(within(second.id, 'session-status')?.dataset.status).toBe('available'));
  act(() => {
    useWorkerStore.getState().setCurrentWorkerId(claude.id);
  });
  return started;
}

const frame = () => act(() => new Promise((r) => setTimeout(r, 60)));

describe('the conversation store with several panels', () => {
  it('keeps each panel’s list under its own session while both stream', async () => {
    const { fake, turns } = await bothStarted();
    await send(claude.id, 'one');
    await send(second.id, 'two');
    for (let i = 0; i < 5; i++) {
      await say(fake, 's1', `a${i}`);
      await say(fake, 's2', `b${i}`);
    }
    await frame();
    expect(storeOf('s1')).toEqual(['user:one', 'assistant:a0a1a2a3a4']);
    expect(storeOf('s2')).toEqual(['user:two', 'assistant:b0b1b2b3b4']);
    expect(listOf(claude.id)).toEqual(['user:one', 'assistant:a0a1a2a3a4']);
    expect(listOf(second.id)).toEqual(['user:two', 'assistant:b0b1b2b3b4']);
    await act(async () => turns.forEach((t) => t()));
  });

  it('takes an entry added to one session’s copy into that panel’s list only, once it is published', async () => {
    const { fake, turns } = await bothStarted();
    await send(claude.id, 'one');
    await say(fake, 's1', 'reply');
    await frame();
    const card: ConversationEntry = { type: 'edit-summary', id: 'edit-summary-s1-1', data: { files: [], totalFiles: 0 }, timestamp: 1 };
    act(() => {
      conversationStore.setConversationEntries('s1', [...conversationStore.getConversation('s1').entries, card]);
    });
    // A chunk that comes before the publication neither loses the card nor doubles it.
    await say(fake, 's1', ' more');
    await frame();
    expect(storeOf('s1')).toEqual(['user:one', 'assistant:reply', 'edit-summary', 'assistant: more']);
    expect(within(claude.id, 'conversation-list')?.dataset.entryCount).toBe('4');
    expect(storeOf('s2')).toEqual([]);
    expect(within(second.id, 'conversation-list')?.dataset.entryCount ?? '0').toBe('0');
    await act(async () => turns.forEach((t) => t()));
  });

  it('Stop cancels only its own session, in the panel and in the store', async () => {
    const { fake, turns } = await bothStarted();
    await send(claude.id, 'one');
    await send(second.id, 'two');
    await toolCall(fake, 's1', 't1', 'in_progress');
    await toolCall(fake, 's2', 't2', 'in_progress');
    await frame();
    await act(async () => fireEvent.click(within(claude.id, 'stop-button')!));
    expect([conversationStore.isSessionCancelled('s1'), conversationStore.isSessionCancelled('s2')]).toEqual([true, false]);
    expect(storeOf('s1')).toEqual(['user:one', 'tool:cancelled', 'conversation_stopped']);
    expect(storeOf('s2')).toEqual(['user:two', 'tool:in_progress']);
    // The next prompt of the stopped panel clears its cancellation.
    await act(async () => turns.shift()!());
    await send(claude.id, 'again');
    expect(conversationStore.isSessionCancelled('s1')).toBe(false);
    await act(async () => turns.forEach((t) => t()));
  });

  it('a list cut by the review is cut in the store, and what the store held before is not taken back', async () => {
    const { fake, turns } = await bothStarted();
    await send(claude.id, 'one');
    await say(fake, 's1', 'reply');
    await act(async () => turns.shift()!());
    await frame();
    const review = reviewPanels.get('s1')!;
    expect(review).toBeTruthy();
    const cut = conversationStore.getConversation('s1').entries.slice(0, 1);
    act(() => {
      (review as unknown as { host: { replaceEntries: (e: readonly ConversationEntry[]) => void } }).host.replaceEntries(cut);
    });
    await frame();
    expect(storeOf('s1')).toEqual(['user:one']);
    expect(listOf(claude.id)).toEqual(['user:one']);
    void fake;
  });

  it('tells a subscriber the state a stream ended in', async () => {
    const { fake, turns } = await bothStarted();
    await send(claude.id, 'one');
    await frame();
    const told: string[][] = [];
    const unsubscribe = conversationStore.subscribe(() => told.push(storeOf('s1')));
    for (let i = 0; i < 4; i++) {
      await say(fake, 's1', `c${i}`);
      await act(() => new Promise((r) => setTimeout(r, PUBLISH_DELAY_MS / 2)));
    }
    await act(() => new Promise((r) => setTimeout(r, PUBLISH_DELAY_MS * 8)));
    unsubscribe();
    expect(told.length).toBeGreaterThanOrEqual(1);
    // However the chunks fell into bursts on this machine, the last publication holds them all.
    expect(told[told.length - 1]).toEqual(['user:one', 'assistant:c0c1c2c3']);
    await act(async () => turns.forEach((t) => t()));
  });
});
