// The connection test of a provider card: a throw-away agent instance and session pointed at the
// provider through the model proxy, one "hi" prompt, then everything is taken down again. The
// test never uses the chat's own instance, so the live chat keeps its route.
//
// The card shows one outcome per run: whichever comes first of the 10-second timer (from the
// prompt on) and the test's own result. A result that arrives after the timer has already reported a failure is
// logged and not shown.
import { toast } from 'sonner';
import { getEnv } from '../../shell/agents/agents';
import type { ProviderConfig } from '../../shell/agents/providers';
import { AgentService } from '../../shell/native/agent-service';
import { HostService } from '../../shell/native/host-service';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { useSettingsDialogStore } from '../dialog/settings-dialog-store';
import { providerModels } from './provider-list';
import { QuarnProxyService } from './provider-store';

export type ConnectionState = 'idle' | 'connecting' | 'connected' | 'error';

export const CONNECTION_TIMEOUT_MS = 10_000;
export const ERROR_SHOWN_MS = 2_000;
export const AGENT_START_TIMEOUT_MS = 120_000;

export class ConnectionTest {
  private state: ConnectionState = 'idle';
  private listeners = new Set<(s: ConnectionState) => void>();
  private idleTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly agentId: string) {}

  get current(): ConnectionState {
    return this.state;
  }

  subscribe(listener: (s: ConnectionState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(state: ConnectionState): void {
    this.state = state;
    this.listeners.forEach((l) => l(state));
  }


  async run(provider: ProviderConfig): Promise<void> {
    if (this.state !== 'idle') return;
    clearTimeout(this.idleTimer);
    this.set('connecting');
    const dialog = useSettingsDialogStore.getState();
    const closedAtStart = dialog.closedCount;
    let settled = false;
    const fail = (error: unknown) => {
      if (settled) {
        console.warn('[ConnectionTest] Result after the timeout:', error);
        return;
      }
      settled = true;
      const d = useSettingsDialogStore.getState();
      if (!d.open || d.closedCount !== closedAtStart) {
        this.set('idle');
        return;
      }
      this.set('error');
      toast.error(typeof error === 'string' && error ? `Connection failed: ${error}` : 'Connection failed');
      this.idleTimer = setTimeout(() => this.set('idle'), ERROR_SHOWN_MS);
    };
    // The agent's own start-up (a fresh instance and session) is bounded apart, so that a slow
    // start does not count against the provider: the 10 seconds run from the first prompt on.
    let timer = setTimeout(() => fail('The agent did not start in time'), AGENT_START_TIMEOUT_MS);

    let instanceId: string | undefined;
    let sessionId: string | undefined;
    try {
      const agent = await AgentService.initializeAgent(this.agentId);
      instanceId = agent.agentInstanceId;
      if (!instanceId) throw 'Missing agent instance ID in initialization response';
      const projectPath = useWorkspaceStore.getState().currentWorkspace || (await HostService.getHomeDir());
      const env = getEnv(this.agentId, provider);
      const session = await AgentService.newSession({
        agentInstanceId: instanceId,
        agentId: this.agentId,
        projectPath,
        mcpServers: [],
        ...(env ? { env } : {}),
      });
      sessionId = session.sessionId;
      await QuarnProxyService.setProxy({
        schema: provider.schema ?? 'openai',
        url: provider.baseUrl,
        apiKey: provider.apiKey,
        // A provider of the user's own names no default model: its first model stands in.
        model: provider.defaultModel || providerModels(provider)[0]?.modelId || '',
        proxy: provider.modelProxy,
        agentInstanceId: instanceId,
      });
      clearTimeout(timer);
      if (settled) return;
      timer = setTimeout(() => fail(undefined), CONNECTION_TIMEOUT_MS);
      await AgentService.sendMessage({ agentInstanceId: instanceId, sessionId, prompt: [{ type: 'text', text: 'hi' }] });
      if (!settled) {
        settled = true;
        this.set('connected');
      } else console.warn('[ConnectionTest] The provider answered after the timeout');
    } catch (error) {
      fail(error instanceof Error ? error.message : error);
    } finally {
      clearTimeout(timer);
      if (instanceId && sessionId) {
        await AgentService.cancelSession({ agentInstanceId: instanceId, sessionId }).catch(() => {});
        await AgentService.removeSession({ sessionId }).catch(() => {});
      }
      if (instanceId) await AgentService.destroyAgent({ agentInstanceId: instanceId }).catch(() => {});
    }
  }
}

// One test per provider card, kept across re-renders and remounts of the card, so that what a
// run shows is never lost with the view that started it.
const tests = new Map<string, ConnectionTest>();
export function connectionTestFor(agentId: string, rId: string): ConnectionTest {
  const key = `${agentId}/${rId}`;
  let test = tests.get(key);
  if (!test) {
    test = new ConnectionTest(agentId);
    tests.set(key, test);
  }
  return test;
}
