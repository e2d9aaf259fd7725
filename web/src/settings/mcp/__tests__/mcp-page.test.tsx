// The "MCP Servers" page in the settings dialog: what its form refuses, and what it says of stored
// entries that no server can be made of.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { installFakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent } from '../../../shell/agents/agents';
import { useWorkerStore } from '../../../shell/stores/worker-store';
import { registerSettingsPage } from '../../dialog/registry';
import { closeSettings, openSettings } from '../../dialog/settings-dialog-store';
import { SettingsDialogProvider } from '../../dialog/SettingsDialog';
import { McpServersPage } from '../McpServersPage';
import { emptyConfigSet } from '../mcp-config';
import { useMcpStore } from '../mcp-store';

let remove: () => void;
beforeAll(() => (remove = registerSettingsPage({ id: 'mcp', title: 'MCP Servers', order: 20, component: McpServersPage })));
afterAll(() => remove());
beforeEach(() => {
  installFakeNative();
  useMcpStore.setState({ config: emptyConfigSet(), servers: [], enabledStates: {}, skippedEntries: [] });
  useWorkerStore.setState({ workers: [{ id: 'w1', agent: ClaudeCodeAgent }], currentWorkerId: 'w1' });
});
afterEach(() => {
  cleanup();
  act(() => closeSettings());
  window.localStorage.clear();
});

function openPage() {
  render(<SettingsDialogProvider />);
  act(() => openSettings('mcp'));
}

describe('the MCP Servers page', () => {
  it.each([
    ['{"typo": null}', 'Server "typo": its configuration must be an object'],
    ['{"mcpServers": {"x": 5}}', 'Server "x": its configuration must be an object'],
  ])('refuses %s with a clear error, keeps the form, and a later server saves', async (text, message) => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    openPage();
    fireEvent.click(await screen.findByTestId('add-mcp-server'));
    fireEvent.change(screen.getByTestId('mcp-form-text'), { target: { value: text } });
    fireEvent.click(screen.getByTestId('mcp-form-save'));
    expect(alert).toHaveBeenCalledWith(expect.stringContaining(`配置错误: ${message}`));
    expect(screen.getByTestId('mcp-form-text')).toBeTruthy();
    expect(window.localStorage.getItem('mcp-config')).toBeNull();
    fireEvent.change(screen.getByTestId('mcp-form-text'), { target: { value: '{"memory": {"command": "npx"}}' } });
    fireEvent.click(screen.getByTestId('mcp-form-save'));
    await screen.findByTestId('mcp-row-mcp-memory');
    expect(JSON.parse(window.localStorage.getItem('mcp-config')!).mcp.mcpServers).toEqual({ memory: { command: 'npx' } });
  });

  it('names the stored entries it left out, and lists the others', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    window.localStorage.setItem('mcp-config', JSON.stringify({ mcp: { mcpServers: { good: { command: 'npx' }, typo: null } } }));
    openPage();
    await screen.findByTestId('mcp-row-mcp-good');
    await waitFor(() => expect(screen.getByTestId('mcp-skipped').textContent).toContain('"typo" (its configuration must be an object'));
  });
});
