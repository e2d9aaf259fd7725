// Hooks the MCP catalogue into the page's start-up and into new sessions, and follows the
// current worker's session so that switching a server reaches the running session.
import { registerStartupHooks } from '../../shell/app/startup-hooks';
import type { McpServerRow } from '../../chat/composer/mention-sources';
import type { McpServers } from '../../shell/presets/preload-service';
import { useWorkerStore } from '../../shell/stores/worker-store';
import { getMcpServerPort, importMcpFromClaude, loadBuiltinMcpServer, useMcpStore } from './mcp-store';

let unfollow: (() => void) | undefined;

function watchMentionMcpServers(onRows: (rows: McpServerRow[]) => void): () => void {
  let live = true;
  let unsubscribe = () => {};
  void useMcpStore
    .getState()
    .loadConfig()
    .catch((error) => console.error('[McpStore] Reloading the MCP configuration failed:', error))
    .then(() => {
      if (!live) return;
      onRows(useMcpStore.getState().servers);
      unsubscribe = useMcpStore.subscribe((state, before) => {
        if (state.servers !== before.servers) onRows(state.servers);
      });
    });
  return () => {
    live = false;
    unsubscribe();
  };
}

export function registerMcp(): void {
  registerStartupHooks({
    importMcpFromClaude,
    loadMcpServerPort: async () => {
      await getMcpServerPort();
      await loadBuiltinMcpServer();
    },
    loadMcpConfig: async () => {
      await useMcpStore.getState().loadConfig();
      useMcpStore.getState().mergePreloadedMcpServers();
    },
    sessionMcpServers: () => useMcpStore.getState().getEnabledMcpServersForSession() as unknown as McpServers[string][],
    watchMentionMcpServers,
  });
  unfollow?.();
  const follow = () => {
    const s = useWorkerStore.getState();
    const id = s.workers.find((w) => w.id === s.currentWorkerId)?.session?.id;
    if (useMcpStore.getState().currentSessionId !== id) useMcpStore.getState().setCurrentSessionId(id);
  };
  unfollow = useWorkerStore.subscribe(follow);
  follow();
}
