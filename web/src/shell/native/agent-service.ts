// AgentService: the agent-service commands of the desktop program. Arguments go through unchanged
// and failures reject with the native text; only the replies of two commands are reshaped.
import { invoke } from './bridge';

type Args = Record<string, unknown>;

const INSTANCE_META_KEY = 'quarn/agentInstanceId';

export interface InitializeAgentReply {
  agentInstanceId?: string;
  _meta?: Record<string, unknown>;
  [key: string]: unknown;
}

export class AgentService {
  static async listAgents(): Promise<string[]> {
    const reply = await invoke<unknown>('service_list_agents');
    if (!Array.isArray(reply)) return [];
    return reply.map((entry) => (Array.isArray(entry) ? entry[0] : entry)).filter((id): id is string => typeof id === 'string');
  }

  static async initializeAgent(agentId: string): Promise<InitializeAgentReply> {
    const reply = await invoke<InitializeAgentReply | null>('service_initialize_agent', { agentId });
    const fromMeta = reply?._meta?.[INSTANCE_META_KEY];
    return {
      ...(typeof fromMeta === 'string' ? { agentInstanceId: fromMeta } : {}),
      ...(reply ?? {}),
    };
  }

  static authenticate = (args: Args) => invoke('service_authenticate', args);
  static newSession = (args: Args) => invoke<{ sessionId: string; [key: string]: unknown }>('service_new_session', args);
  static loadSession = (args: Args) => invoke('service_load_session', args);
  static sendMessage = (args: Args) => invoke<void>('service_prompt', args);
  static cancelSession = (args: Args) => invoke<void>('service_cancel', args);
  static destroyAgent = (args: Args) => invoke<void>('service_destroy_instance', args);
  static updateSessionMcpServers = (args: Args) =>
    invoke<{ success?: boolean }>('service_update_session_mcp_servers', args);
  static removeSession = (args: Args) => invoke('service_remove_session', args);
  static getSessionModes = (args: Args) => invoke('service_get_session_modes', args);
  static setSessionMode = (args: Args) => invoke('service_set_session_mode', args);
  static setSessionModel = (args: Args) => invoke('service_set_session_model', args);
  static revertToMessage = (args: Args) => invoke('service_revert_to_message', args);
  static listSessionsForProject = (args: Args) => invoke('service_list_sessions_for_project', args);
}
