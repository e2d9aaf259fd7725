// The chat: registers its panel in the workspace frame's worker views.
import { registerWorkspaceSlots } from '../shell/workspace/slots';
import { ChatPanel } from './views/ChatPanel';

export function registerChat(): void {
  registerWorkspaceSlots({ ChatPanel });
}
