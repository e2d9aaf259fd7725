// The dialog's spinner while the current agent's settings files are read, as the page wires it.
import { installFakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';

it('shows the spinner in place of the pages until the agent settings have loaded', async () => {
  const fake = installFakeNative();
  // The settings files exist and their reads wait until the test lets them answer.
  let answer: () => void = () => {};
  const gate = new Promise<void>((resolve) => (answer = resolve));
  fake.handlers.file_exists = () => true;
  fake.handlers.read_file = async () => {
    await gate;
    return '{"model": "opus"}';
  };
  vi.resetModules();
  // The page's own modules, React among them, as one fresh set.
  const { act, cleanup, render, screen } = await import('@testing-library/react');
  const { registerAgentsAndAccounts } = await import('../../agents-and-accounts');
  registerAgentsAndAccounts();
  const { useWorkerStore } = await import('../../../shell/stores/worker-store');
  const { useAgentSettingsStore } = await import('../../agents/agent-settings-store');
  const { openSettings, closeSettings } = await import('../settings-dialog-store');
  const { SettingsDialogProvider } = await import('../SettingsDialog');
  render(<SettingsDialogProvider />);
  // Making a worker current loads its agent's settings.
  await act(async () => useWorkerStore.setState({ workers: [{ id: 'w1', agent: ClaudeCodeAgent }], currentWorkerId: 'w1' }));
  await act(async () => openSettings());
  expect(screen.getByTestId('settings-loading')).toBeTruthy();
  expect(screen.queryAllByRole('tab')).toEqual([]);
  answer();
  await act(() => vi.waitFor(() => expect(useAgentSettingsStore.getState().loading).toBe(false)));
  expect(screen.queryByTestId('settings-loading')).toBeNull();
  expect(screen.getAllByRole('tab').length).toBeGreaterThan(0);
  expect(useAgentSettingsStore.getState().settings.model).toBe('opus');
  act(() => closeSettings());
  cleanup();
});
