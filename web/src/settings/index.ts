// The settings area: the settings dialog and the pages of model providers, MCP servers and
// configuration templates. `registerSettings` runs once before the first render.
import { registerSettingsPage } from './dialog/registry';
import { ModelsPage } from './providers/ModelsPage';
import { startProxySync } from './providers/proxy-sync';
import { startChoiceSync } from './providers/choice-sync';
import { McpServersPage } from './mcp/McpServersPage';
import { registerMcp } from './mcp/session-link';

export { registerSettingsPage, settingsDialogHooks, type SettingsPage, type SettingsPageProps } from './dialog/registry';
export { openSettings, closeSettings, isSettingsOpen } from './dialog/settings-dialog-store';
export { OpenSettings, SettingsDialogProvider, useSettingsDialog, useSettingsHeader } from './dialog/SettingsDialog';
export { modelsPageSlots } from './providers/ModelsPage';
export { useMcpStore, getMcpServerPort, McpTester } from './mcp/mcp-store';
export { providerStore, updateDefaultProvider, QuarnProxyService } from './providers/provider-store';

export function registerSettings(): void {
  registerSettingsPage({ id: 'models', title: 'Models', order: 10, component: ModelsPage });
  registerSettingsPage({ id: 'mcp', title: 'MCP Servers', order: 20, component: McpServersPage });
  registerMcp();
  startChoiceSync();
  startProxySync();
}
