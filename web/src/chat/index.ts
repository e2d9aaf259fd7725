// The chat: registers its panel in the workspace frame's worker views and its history menu in
// the worker's header.
import { registerWorkspaceSlots } from '../shell/workspace/slots';
import { ChatHistoryDropdown } from './history/ChatHistoryDropdown';
import { ChatPanel } from './views/ChatPanel';

export function registerChat(): void {
  registerWorkspaceSlots({ ChatPanel, ChatHistory: ChatHistoryDropdown });
}
