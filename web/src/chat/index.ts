// The chat: registers its panel in the workspace frame's worker views, its history menu in the
// worker's header and the edit review's tabs on the preview side.
import { ChatHistoryDropdown } from './history/ChatHistoryDropdown';
import { ReviewPanel } from '../review/views/ReviewPanel';
import { registerWorkspaceSlots, workspaceSlots } from '../shell/workspace/slots';
import { ChatPanel } from './views/ChatPanel';

export function registerChat(): void {
  registerWorkspaceSlots({ ChatPanel, ChatHistory: ChatHistoryDropdown });
  // The preview side shows the edit review's tabs until a fuller tab container takes the place.
  if (!workspaceSlots.PreviewPanel) registerWorkspaceSlots({ PreviewPanel: ReviewPanel });
}
