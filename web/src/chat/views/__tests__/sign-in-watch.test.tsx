// The sign-in watch of a chat panel whose worker uses the built-in provider: the agent's own
// credential file decides, read at once and again whenever its folder changes. Signed in, the
// worker gets a fresh session on the same instance; signed out, it waits for a sign-in.
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { installFakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';
import { useAgentStore } from '../../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../../shell/stores/workspace-store';
import { ChatPanel } from '../ChatPanel';

afterEach(cleanup);

const SETTINGS = '/home/ada/.claude/settings.json';
const signedIn = JSON.stringify({ user: { status: 'authenticated' } });
const signedOut = JSON.stringify({ user: { status: 'none' } });

function setup(initial: string | null, provider: { rId: string }) {
  const fake = installFakeNative({ home: '/home/ada' });
  const files = new Map<string, string>();
  if (initial !== null) files.set(SETTINGS, initial);
  fake.handlers.read_file = ({ filePath }) => {
    const text = files.get(filePath as string);
    if (text === undefined) throw 'No such file';
    return text;
  };
  fake.handlers['plugin:fs|watch'] = () => 7;
  fake.handlers['plugin:fs|unwatch'] = () => null;
  fake.handlers.service_initialize_agent = () => ({ protocolVersion: 1, _meta: { 'quarn/agentInstanceId': 'inst-1' } });
  let n = 0;
  fake.handlers.service_new_session = () => ({ sessionId: `s${++n}` });
  for (const c of ['start_file_watchers', 'stop_file_watchers', 'service_cancel', 'service_get_session_modes']) fake.handlers[c] = () => null;
  const worker: WorkerRecord = { id: 'w', agent: ClaudeCodeAgent, removable: false, currentProvider: { ...ClaudeCodeAgent.defaultProvider!, ...provider } };
  useWorkspaceStore.setState({ currentWorkspace: '/home/ada/project', hasSwitchedWorkspace: 1 });
  useWorkerStore.setState({ workers: [{ ...worker }], currentWorkerId: worker.id });
  useAgentStore.setState({ agents: [ClaudeCodeAgent] });
  render(<ChatPanel worker={worker} visible bindHandle={() => {}} onFirstMessage={() => {}} />);
  const change = (text: string) =>
    act(() => {
      files.set(SETTINGS, text);
      fake.emit('fs-watch', { rid: 7, kind: 'modify', paths: [SETTINGS] });
    });
  return { fake, change };
}

const status = () => useWorkerStore.getState().getWorker('w')?.status;
const sessionId = () => screen.getByTestId('session-status').dataset.sessionId;

describe('sign-in watch', () => {
  it('a first reading of "signed out" blocks nobody (an API key in the environment does not show there)', async () => {
    setup(signedOut, { rId: 'default' });
    await waitFor(() => expect(status()).toBe('available'));
    await new Promise((r) => setTimeout(r, 100));
    expect(status()).toBe('available');
  });

  it('signing out asks for sign-in; signing in again gives a fresh session without any user action', async () => {
    const { fake, change } = setup(signedIn, { rId: 'default' });
    await waitFor(() => expect(status()).toBe('available'));
    expect(fake.callsOf('plugin:fs|watch')).toEqual([{ paths: ['/home/ada/.claude'], options: { recursive: true, delayMs: 200 } }]);
    await change(signedOut);
    await waitFor(() => expect(status()).toBe('auth_required'));
    const before = fake.callsOf('service_new_session').length;
    await change(signedIn);
    await waitFor(() => expect(status()).toBe('available'));
    await waitFor(() => expect(fake.callsOf('service_new_session').length).toBe(before + 1));
    expect(sessionId()).toBe(`s${before + 1}`);
    expect(fake.callsOf('service_new_session').every((c) => c.agentInstanceId === 'inst-1')).toBe(true);
  });

  it.each([
    { name: 'a provider of its own', rId: 'custom-1' },
  ])('leaves the worker alone with $name', async ({ rId }) => {
    const { fake, change } = setup(signedIn, { rId });
    await waitFor(() => expect(status()).toBe('available'));
    await change(signedOut);
    await change(signedIn);
    await new Promise((r) => setTimeout(r, 100));
    expect(fake.callsOf('service_new_session')).toHaveLength(1);
    expect(status()).toBe('available');
  });
});
