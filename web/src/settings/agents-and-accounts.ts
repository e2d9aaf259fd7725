// The agents' own settings and command files, accounts and sign-in, usage reports: their start-up
// steps, deep-link handlers and settings pages.
import { registerStartupHooks } from '../shell/app/startup-hooks';
import { setCommandFileParser, type PresetCommand } from '../shell/presets/preload-service';
import { handleKorbCallback, handleTessorCallback, initializeAccounts, openSubscriptionPage } from './accounts/account-auth';
import { innerProviderConnectService } from './accounts/api-keys';
import { authStoreService, useQuarnAuthStore } from './accounts/auth-store';
import { confirmApiKeyWithToast } from './accounts/confirm-key';
import { parseCommandFile } from './agents/command-file';
import { useCommandFilesStore } from './agents/command-files-store';
import { track } from './analytics/analytics';
import { UsageReportsPage } from './analytics/UsageReportsPage';
import { CommandsPage } from './agents/CommandsPage';
import { useAgentSettingsStore } from './agents/agent-settings-store';
import { ProfilePanel } from './accounts/ProfilePanel';
import { AccountCard } from './accounts/AccountCard';
import { initializeAccountProviders } from './accounts/account-providers';
import { modelsPageSlots } from './providers/ModelsPage';
import { registerSettingsPage, settingsDialogHooks } from './dialog/registry';
import { registerWorkspaceSlots } from '../shell/workspace/slots';
import { frameAccount } from '../shell/workspace/frame-account';
import { useWorkerStore } from '../shell/stores/worker-store';
import { useWorkspaceStore } from '../shell/stores/workspace-store';


// Events that carry the stored user's id when the caller gives none.
const STORED_USER_EVENTS = new Set(['app_launch', 'app_terminate', 'add_model_success']);

export function registerAgentsAndAccounts(): void {
  setCommandFileParser((text, path) => parseCommandFile(text, path) as PresetCommand | null);
  innerProviderConnectService.confirmApiKey = confirmApiKeyWithToast;
  registerSettingsPage({ id: 'commands', title: 'Commands', order: 40, component: CommandsPage, shown: (w) => w?.agent?.id === 'claude-code' });
  registerSettingsPage({ id: 'usage-reports', title: 'Usage Reports', order: 90, component: UsageReportsPage });
  registerWorkspaceSlots({ ProfilePanel });
  // The frame greets the signed-in user and shows the avatar on the strip's profile button.
  frameAccount.useAccount = () => {
    const user = useQuarnAuthStore((s) => s.user);
    const loading = useQuarnAuthStore((s) => s.isLoading);
    return { user, loading };
  };
  frameAccount.openUpgrade = (user) => void openSubscriptionPage(user);
  modelsPageSlots.AccountCard = AccountCard;
  initializeAccountProviders();
  // The dialog shows its spinner in place of the pages while the agent's settings load.
  settingsDialogHooks.useLoading = () => useAgentSettingsStore((s) => s.loading);
  // The agent settings follow the current worker and the workspace.
  const reload = () => void useAgentSettingsStore.getState().loadSettings();
  useWorkerStore.subscribe((s, old) => s.currentWorkerId !== old.currentWorkerId && reload());
  useWorkspaceStore.subscribe((s, old) => s.currentWorkspace !== old.currentWorkspace && reload());
  registerStartupHooks({
    loadCommandFiles: () => useCommandFilesStore.getState().loadCommandFiles(),
    initializeAccounts,
    initializeApiKeys: () => innerProviderConnectService.init(),
    handleKorbCallback,
    handleTessorCallback,
    handleApiKeyLink: async (url) => {
      await innerProviderConnectService.handleDeepLink(url);
    },
    track: (event, region, type, detail) => {
      const userId = STORED_USER_EVENTS.has(event) ? authStoreService.getUser()?.id : undefined;
      return track(event, region, type, detail ?? {}, userId);
    },
  });
}
