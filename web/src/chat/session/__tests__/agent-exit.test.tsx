// A chat whose agent process ends under it (killed during a reply, say): the chat says so with the
// exit code, keeps its transcript, and the next prompt or New Chat starts a new instance instead
// of asking the gone one. The desktop tells of the exit with "agent-instance-update"; a reply that
// no longer finds the instance tells of it too.
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/react';
import { installFakeNative, type FakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent, GeminiAgent } from '../../../shell/agents/agents';
import type { ChatPanelHandle } from '../../../shell/workspace/slots';
import { useAgentStore } from '../../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../../shell/stores/workspace-store';
import { ChatPanel } from '../../views/ChatPanel';

afterEach(cleanup);

const claude: WorkerRecord = { id: 'w-claude', agent: ClaudeCodeAgent, removable: false };
const gemini: WorkerRecord = { id: 'w-gemini', agent: GeminiAgent };

interface Turn {
  resolve: () => void;
  reject: (e: unknown) => void;
}

let handle: ChatPanelHandle | null = null;

function setup() {
  const fake = installFakeNative();
  const turns: Turn[] = [];
  let instances = 0;
  let sessions = 0;
  // Instances whose process ended: the sidecar no longer finds them.
  const gone = new Set<string>();
  const notFound = (id: unknown) => `Internal error: "agent instance ${id} not found"`;
  fake.handlers.service_initialize_agent = () => ({ protocolVersion: 1, _meta: { 'quarn/agentInstanceId': `inst-${++instances}` } });
  fake.handlers.service_new_session = ({ agentInstanceId }) => {
    if (gone.has(agentInstanceId as string)) throw `Failed after 3 attempts: ${notFound(agentInstanceId)}`;
    return { sessionId: `s${++sessions}` };
  };
  fake.handlers.service_prompt = ({ agentInstanceId }) => {
    if (gone.has(agentInstanceId as string)) throw notFound(agentInstanceId);
    return new Promise<void>((resolve, reject) => turns.push({ resolve, reject }));
  };
  fake.handlers.service_cancel = ({ agentInstanceId }) => {
    if (gone.has(agentInstanceId as string)) throw notFound(agentInstanceId);
    return null;
  };
  for (const c of ['start_file_watchers', 'stop_file_watchers', 'service_destroy_instance', 'service_get_session_modes']) fake.handlers[c] = () => null;
  useWorkspaceStore.setState({ currentWorkspace: '/home/ada/project', hasSwitchedWorkspace: 1 });
  useWorkerStore.setState({ workers: [{ ...claude }, { ...gemini }], currentWorkerId: claude.id });
  useAgentStore.setState({ agents: [ClaudeCodeAgent, GeminiAgent] });
  render(
    <>
      <ChatPanel worker={claude} visible bindHandle={(h) => (handle = h)} onFirstMessage={() => {}} />
      <ChatPanel worker={gemini} visible={false} bindHandle={() => {}} onFirstMessage={() => {}} />
    </>,
  );
  // The process of `id` ends; with `tell`, the desktop passes the sidecar's notification on.
  const exit = (id: string, exitCode: number | null, tell = true) => {
    gone.add(id);
    if (tell) act(() => fake.emit('agent-instance-update', { agentInstanceId: id, update: { agentInstanceUpdate: 'exit', exitCode } }));
  };
  return { fake, turns, exit };
}

const chat = () => document.querySelector(`[data-worker-id="${claude.id}"]`) as HTMLElement;
const status = () => chat().querySelector('[data-testid="session-status"]') as HTMLElement;
const messages = () =>
  [...chat().querySelectorAll('[data-testid="message"]')].map((m) => `${(m as HTMLElement).dataset.role}: ${m.textContent?.trim()}`);
const workerStatus = () => useWorkerStore.getState().getWorker(claude.id)?.status;

async function started() {
  await waitFor(() => expect(workerStatus()).toBe('available'));
  expect(status().dataset.sessionId).toBe('s1');
}

async function send(text: string) {
  const box = chat().querySelector('[data-testid="composer-input"]') as HTMLTextAreaElement;
  fireEvent.change(box, { target: { value: text } });
  fireEvent.keyDown(box, { key: 'Enter' });
}

const prompts = (fake: FakeNative) => fake.callsOf('service_prompt').map((c) => `${c.agentInstanceId}/${c.sessionId}`);

describe('an agent process that ends under its chat', () => {
  it.each([
    {
      name: 'the desktop tells of the exit during a reply',
      end: (t: ReturnType<typeof setup>) => t.exit('inst-1', 137),
      said: 'The agent stopped (exit code 137). Your next message or New Chat starts it again.',
    },
    {
      name: 'the prompt’s reply no longer finds the instance',
      end: (t: ReturnType<typeof setup>) => {
        t.exit('inst-1', null, false);
        return act(async () => t.turns[0].reject('Internal error: "agent instance inst-1 not found"'));
      },
      said: 'The agent stopped. Your next message or New Chat starts it again.',
    },
  ])('$name: the chat says so, and the next prompt starts a new instance under the same transcript', async ({ end, said }) => {
    const t = setup();
    await started();
    await send('first question');
    await waitFor(() => expect(workerStatus()).toBe('streaming'));
    await end(t);
    await waitFor(() => expect(workerStatus()).toBe('available'));
    expect(messages()).toEqual(['user: first question', `assistant: ${said}`]);
    expect(chat().querySelector('[data-testid="send-button"]')).toBeTruthy();
    // A late answer of the gone instance's prompt changes nothing.
    await act(async () => t.turns[0]?.reject('channel closed'));
    expect(messages()).toHaveLength(2);

    await send('second question');
    await waitFor(() => expect(prompts(t.fake)).toEqual(['inst-1/s1', 'inst-2/s2']));
    expect(t.fake.callsOf('service_initialize_agent')).toHaveLength(2);
    expect(t.fake.callsOf('service_new_session').map((c) => c.agentInstanceId)).toEqual(['inst-1', 'inst-2']);
    expect(status().dataset.sessionId).toBe('s2');
    await act(async () => t.turns.at(-1)!.resolve());
    await waitFor(() => expect(workerStatus()).toBe('available'));
    expect(messages()).toEqual(['user: first question', `assistant: ${said}`, 'user: second question']);
    expect(useWorkerStore.getState().getWorker(claude.id)?.session?.instanceId).toBe('inst-2');
  });

  it.each([
    { name: 'after the desktop told of the exit', tell: true },
    { name: 'when the page never heard of it', tell: false },
  ])('New Chat $name starts a new instance at the first click', async ({ tell }) => {
    const t = setup();
    await started();
    await send('first question');
    await waitFor(() => expect(workerStatus()).toBe('streaming'));
    t.exit('inst-1', 137, tell);
    await act(async () => {
      await handle!.stopCurrentConversation?.();
      await handle!.cancelAndCreateSession?.();
    });
    await waitFor(() => expect(workerStatus()).toBe('available'));
    expect(status().dataset.sessionId).toBe('s2');
    expect(useWorkerStore.getState().getWorker(claude.id)?.session?.instanceId).toBe('inst-2');
    expect(messages()).toEqual([]);
    // The gone instance is not asked to cancel once the page knows it has ended.
    if (tell) expect(t.fake.callsOf('service_cancel')).toEqual([]);
    await send('after the new chat');
    await waitFor(() => expect(prompts(t.fake)).toEqual(['inst-1/s1', 'inst-2/s2']));
  });

  it('the exit of another worker’s instance is not this chat’s', async () => {
    const t = setup();
    await started();
    t.exit('inst-9', 1);
    expect(messages()).toEqual([]);
    await send('still here');
    await waitFor(() => expect(prompts(t.fake)).toEqual(['inst-1/s1']));
    expect(t.fake.callsOf('service_initialize_agent')).toHaveLength(1);
  });
});
