// The composer bar's ways into the settings dialog: "Set Model" in place of the sign-in widget
// for Claude Code on a provider of its own, and the model selector's "Manage Models".
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';
import { useAgentStore } from '../../../shell/stores/agent-store';
import type { WorkerRecord, WorkerStatus } from '../../../shell/stores/worker-store';
import { useSettingsDialogStore } from '../../../settings/dialog/settings-dialog-store';
import type { ChatSnapshot } from '../../session/chat-controller';
import { ModelSelector, SignInWidget } from '../SessionControls';

afterEach(cleanup);
beforeEach(() => useSettingsDialogStore.setState({ open: false, tab: 'Models' }));

const custom = { ...ClaudeCodeAgent.defaultProvider, id: 'c1', rId: 'custom-1', name: 'Custom Provider', models: [{ modelId: 'm1', name: 'Model One' }] };
const snap = {} as ChatSnapshot;
const worker = (rId: string, status: WorkerStatus): WorkerRecord => ({
  id: 'w',
  agent: ClaudeCodeAgent,
  removable: false,
  status,
  currentProvider: rId === 'default' ? { ...ClaudeCodeAgent.defaultProvider, rId: 'default' } : custom,
});

describe('the sign-in widget', () => {
  it.each([
    { name: 'own provider, waiting for sign-in', rId: 'custom-1', status: 'auth_required', shows: 'Set Model' },
    { name: 'own provider, usable', rId: 'custom-1', status: 'available', shows: null },
    { name: 'built-in provider', rId: 'default', status: 'auth_required', shows: 'Connect' },
  ] as const)('$name shows $shows', ({ rId, status, shows }) => {
    useAgentStore.setState({ providersMap: { 'claude-code': [custom] } });
    const { container } = render(<SignInWidget worker={worker(rId, status)} snap={snap} state="unauthorized" setState={() => {}} />);
    if (shows === null) expect(container.textContent).toBe('');
    else expect(screen.getByText(shows)).toBeTruthy();
    if (shows === 'Set Model') {
      fireEvent.click(screen.getByText('Set Model'));
      expect(useSettingsDialogStore.getState()).toMatchObject({ open: true, tab: 'Models' });
    }
  });
});

it('the model selector offers "Manage Models", which opens the settings at Models', () => {
  useAgentStore.setState({ providersMap: { 'claude-code': [custom] } });
  useSettingsDialogStore.setState({ open: false, tab: 'MCP Servers' });
  render(<ModelSelector worker={worker('custom-1', 'available')} snap={snap} />);
  fireEvent.click(screen.getByTestId('model-selector'));
  fireEvent.click(screen.getByTestId('manage-models'));
  expect(useSettingsDialogStore.getState()).toMatchObject({ open: true, tab: 'Models' });
  expect(screen.queryByTestId('manage-models')).toBeNull();
});
