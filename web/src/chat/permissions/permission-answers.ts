// A panel's side of the agent's permission questions: a question marks its tool call as waiting,
// an answer goes back to the agent, and "always allow" also writes a rule into the agent's
// settings.
import { invoke } from '../../shell/native/bridge';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import type { PermissionOption, ToolCallData } from '../model/types';
import type { ChatCore } from '../session/chat-core';
import { saveAllowRule } from '../../settings/agents/agent-settings-store';
import { keptOptions, permissionRule, usePermissionStore, type PermissionRequestPayload } from './permission-store';

export class PermissionAnswers {
  constructor(
    private readonly c: ChatCore,
    // Applies the queued session updates, so that the tool call asked about is in the list.
    private readonly flushUpdates: () => void,
  ) {}

  onRequest(payload: PermissionRequestPayload): void {
    const options = keptOptions(payload.options);
    if (payload.toolCallId) usePermissionStore.getState().addPermission(payload.toolCallId, options, payload.sessionId);
    if (!payload.toolCallId || payload.sessionId !== this.c.state.session?.id) return;
    this.flushUpdates();
    if (this.c.model.markWaiting(payload.toolCallId, options)) this.c.publish();
  }

  async answer(tool: ToolCallData, option: PermissionOption): Promise<boolean> {
    const session = this.c.state.session;
    if (option.kind === 'allow_always') await this.addAllowRule(tool);
    const optionId = option.optionId || option.id;
    if (!session?.agentId || !session.id || !tool.toolCallId || !optionId) {
      console.error('[Permission] Missing values for an answer', { session, tool: tool.toolCallId, optionId });
      return false;
    }
    try {
      await invoke('agent_permission_respond', {
        agentId: session.agentId,
        sessionId: session.id,
        toolCallId: tool.toolCallId,
        optionId,
      });
      usePermissionStore.getState().closePermission(tool.toolCallId);
      return true;
    } catch (error) {
      console.error('[Permission] Answer failed:', error);
      return false;
    }
  }

  private async addAllowRule(tool: ToolCallData): Promise<void> {
    const rule = permissionRule(tool.kind, tool);
    const agentId = this.c.worker()?.agent?.id;
    if (!rule || !agentId) {
      console.warn('[Permission] No rule for tool kind', tool.kind);
      return;
    }
    try {
      const workspace = useWorkspaceStore.getState().currentWorkspace || undefined;
      await saveAllowRule(agentId, rule, workspace);
    } catch (error) {
      console.error('[Permission] Failed to save the permission rule:', error);
    }
  }
}
