// What the workspace frame shows, as pure functions of the page's state.

export type ConversationStage = 'wide' | 'desktop' | 'tablet' | 'mobile';

export const conversationStage = (width: number): ConversationStage =>
  width > 1024 ? 'wide' : width > 640 ? 'desktop' : width > 400 ? 'tablet' : 'mobile';

// Which parts of the frame are shown; a pure function of the page's state.
export function frameLayout(input: {
  isMain: boolean;
  welcomeMode: boolean;
  activated: boolean;
  workerCount: number;
  conversationCollapsed: boolean;
  previewCollapsed: boolean;
}) {
  const showStrip = input.isMain
    ? !input.welcomeMode && input.workerCount > 0
    : !input.welcomeMode || input.activated;
  const noPanels = input.conversationCollapsed && input.previewCollapsed;
  return {
    showStrip,
    noPanels,
    showWelcome: !noPanels && !input.conversationCollapsed && input.welcomeMode && !input.activated,
    showSeparator: !input.conversationCollapsed && !input.previewCollapsed,
  };
}
