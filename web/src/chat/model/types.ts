// The records of a conversation as the chat keeps them: the entries of one session's list, the
// tool-call and plan data inside them, and the session update payloads they are made from.

export type ChunkType = 'text' | 'thought';

export interface MessageChunk {
  type: ChunkType;
  content: string;
}

export interface AttachmentItem {
  id: string;
  path: string;
  name: string;
  type: 'image' | 'file';
  isClipboardImage?: boolean;
  imageData?: Uint8Array;
  size?: number;
}

export type ToolCallStatus =
  | 'pending'
  | 'in_progress'
  | 'running'
  | 'waiting_for_confirmation'
  | 'completed'
  | 'failed'
  | 'cancelled'
  | 'rejected';

// Statuses after which nothing the agent reports moves a tool call again.
export const FINISHED_TOOL_STATUSES: readonly string[] = ['completed', 'failed', 'cancelled'];
// Statuses that Stop and the end of a turn turn into "cancelled".
export const OPEN_TOOL_STATUSES: readonly string[] = ['pending', 'in_progress', 'waiting_for_confirmation', 'running'];

export interface PermissionOption {
  id: string;
  optionId: string;
  name: string;
  kind: string;
}

// One content item of a tool call: text content, a diff, a terminal, or anything else passed on.
export interface ToolCallContentItem {
  type: string;
  content?: { type?: string; text?: string; [key: string]: unknown };
  path?: string;
  oldText?: string | null;
  newText?: string;
  terminalId?: string;
  terminalOutput?: string;
  [key: string]: unknown;
}

export interface ToolCallLocation {
  path: string;
  line?: number;
}

export interface ToolCallData {
  id: string;
  toolCallId: string;
  kind: string;
  title: string;
  status: ToolCallStatus | string;
  content: ToolCallContentItem[];
  locations?: ToolCallLocation[];
  rawInput?: Record<string, unknown>;
  rawOutput?: unknown;
  permissionOptions: PermissionOption[];
  isHistoryMode?: boolean;
  filePath?: string;
  command?: string;
}

export interface PlanItem {
  content: string;
  priority: string;
  status: string;
}

export interface PlanData {
  id: string;
  title: string;
  entries: PlanItem[];
  status: string;
}

export interface UserMessageEntry {
  type: 'user_message';
  id: string;
  content: string;
  attachments?: AttachmentItem[];
  timestamp: number;
  messagePosition?: number;
  userRoundPosition?: number;
}

export interface AssistantMessageEntry {
  type: 'assistant_message';
  id: string;
  chunks: MessageChunk[];
  timestamp: number;
  // Absent on a note of the page (see `takesPosition`).
  messagePosition?: number;
}

export interface ToolCallEntry {
  type: 'tool_call';
  id: string;
  data: ToolCallData;
  timestamp: number;
}

export interface PlanEntry {
  type: 'plan';
  id: string;
  data: PlanData;
  timestamp: number;
}

export interface StoppedEntry {
  type: 'conversation_stopped';
  id: string;
  timestamp: number;
}

export interface EditSummaryEntry {
  type: 'edit-summary';
  id: string;
  data: { files: unknown[]; totalFiles: number };
  messageId?: string;
  timestamp: number;
}

export type ConversationEntry =
  | UserMessageEntry
  | AssistantMessageEntry
  | ToolCallEntry
  | PlanEntry
  | StoppedEntry
  | EditSummaryEntry;

export type MessageEntry = UserMessageEntry | AssistantMessageEntry;

// One `session/update` as the agent sent it: `sessionUpdate` names the kind, the rest depends on it.
export interface SessionUpdate {
  sessionUpdate: string;
  [key: string]: unknown;
}

// The payload of the native event "agent-session-update".
export interface SessionUpdatePayload {
  agentId?: string;
  response?: { sessionId?: string; update?: SessionUpdate };
}

export interface ModeInfo {
  id: string;
  name: string;
  description?: string | null;
}

export interface ModelInfo {
  modelId: string;
  name: string;
}

// The reply of `service_new_session`, kept unchanged.
export interface SessionDetail {
  sessionId: string;
  modes?: { currentModeId?: string; availableModes?: ModeInfo[] } | null;
  models?: { currentModelId?: string; availableModels?: ModelInfo[] } | null;
  _meta?: Record<string, unknown>;
  [key: string]: unknown;
}

export interface AvailableCommand {
  name: string;
  description?: string;
  input?: { hint?: string } | null;
}

// The messages that stand in the agent's own transcript and so hold a conversation position: the
// user's and the agent's answers. A note of the page shown as an assistant message (a failed
// prompt's error, what a review step could not do) has no `messagePosition` and takes no place:
// the messages after it are numbered as the agent numbers them.
export const takesPosition = (e: ConversationEntry): e is MessageEntry =>
  e.type === 'user_message' || (e.type === 'assistant_message' && e.messagePosition !== undefined);
