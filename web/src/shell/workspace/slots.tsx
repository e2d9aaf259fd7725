// The places of the workspace frame that other areas fill: a worker's chat panel, its header's
// chat history menu and the preview side's tab container. Until an area registers its component, the place stays empty.
import type { ComponentType } from 'react';
import type { WorkerRecord } from '../stores/worker-store';

export interface ChatPanelHandle {
  stopCurrentConversation?: () => void | Promise<void>;
  cancelAndCreateSession?: () => Promise<void>;
}

export interface ChatPanelProps {
  worker: WorkerRecord;
  visible: boolean;
  // Registers the panel's handle with the frame (null when the panel goes away).
  bindHandle: (handle: ChatPanelHandle | null) => void;
  // The panel reports its first message, which ends welcome mode in the default folder.
  onFirstMessage: () => void;
}

interface Slots {
  ChatPanel?: ComponentType<ChatPanelProps>;
  PreviewPanel?: ComponentType<{ workspace: string }>;
  // The chat history menu in the current worker's header.
  ChatHistory?: ComponentType<{ workspace: string | undefined }>;
  // Mounted once for the page's life, beside the workspace (page-wide listeners of an area).
  PageHost?: ComponentType;
  // Buttons of an area in the title bar's panel group.
  TitleBarButtons?: ComponentType;
  // The profile panel, shown beside the workspace while the profile button is on.
  ProfilePanel?: ComponentType<{ onClose: () => void }>;
}

export const workspaceSlots: Slots = {};

export function registerWorkspaceSlots(slots: Slots): void {
  Object.assign(workspaceSlots, slots);
}
