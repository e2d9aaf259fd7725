// The start-up of a window's page, run once the first persisted store has loaded: chain A brings
// the OS kind, the data migrations, the workspace, the presets and the agents into place, one
// step after the other; a failing step ends the chain and leaves the page usable.
import { HostService } from '../native/host-service';
import { deepLinkOps, windowOps } from '../native/plugins';
import { runDataMigrations } from '../presets/data-migration';
import { PreloadService } from '../presets/preload-service';
import { useAgentStore } from '../stores/agent-store';
import { useWorkspaceStore } from '../stores/workspace-store';
import { startupHooks } from './startup-hooks';
import { appMenuService } from './app-menu';

const RULE = '═'.repeat(55);

export async function initializeApp(): Promise<void> {
  try {
    await HostService.initializeOs();
    await runDataMigrations();
    if (window.localStorage.getItem('mcp-config') === null) await startupHooks.importMcpFromClaude?.();
    await useWorkspaceStore.getState().initializeWorkspace();
    void appMenuService.update();
    if (!PreloadService.isPreloaded()) await PreloadService.preload();
    try {
      await startupHooks.loadMcpServerPort?.();
    } catch {
      // the port keeps its default
    }
    await startupHooks.loadMcpConfig?.();
    await useAgentStore.getState().loadAgents();
    await startupHooks.loadCommandFiles?.();
    await startupHooks.initializeAutoCheck?.();
  } catch (error) {
    console.error(RULE);
    console.error('❌❌❌ [App] Failed to initialize application');
    console.error(RULE);
    console.error('❌ [App] Error:', error);
    // A chain that ended before the agents were asked for leaves the page usable, without them.
    useAgentStore.setState({ loading: false });
  }
}

export function startApp(): void {
  initializeApp().catch((error: unknown) => {
    const e = error as { name?: string; message?: string; stack?: string } | undefined;
    console.error('❌❌❌ [App] initializeApp() UNHANDLED REJECTION', {
      type: e?.name ?? typeof error,
      message: e?.message,
      stack: e?.stack,
    });
  });
  // Chain B: accounts, then the launch report when this is the only window.
  (async () => {
    try {
      await startupHooks.initializeAccounts?.();
    } catch (error) {
      console.error('❌ [App] Failed to initialize accounts:', error);
    }
    await reportOnlyWindow('app_launch');
  })();
  // Chain C: the maker's API keys.
  startupHooks.initializeApiKeys?.().catch((error) =>
    console.error('❌ [App] Failed to initialize inner provider connect callback:', error),
  );
  // Chain D: the links the program was started with are fetched and not acted on.
  deepLinkOps.getCurrent().catch(() => null);
}

async function windowCount(): Promise<number> {
  try {
    return (await windowOps.allWindows()).length;
  } catch {
    return 1;
  }
}

// Launch and termination are reported only while exactly one window is open.
export async function reportOnlyWindow(event: 'app_launch' | 'app_terminate'): Promise<void> {
  if (!startupHooks.track) return;
  if ((await windowCount()) > 1) return;
  await startupHooks.track(event, 'app', 'view', {});
}
