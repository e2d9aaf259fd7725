// Text rules of messages: the interrupted marker, an agent's own context, file-attachment links,
// the tags agents wrap around prompts, and media types by file extension.
import type { AttachmentItem } from './types';

export const INTERRUPTED_MARKER = '[Request interrupted by user]';

export const isInterruptedMarkerMessage = (text: string): boolean => text === INTERRUPTED_MARKER;

// The context Gemini CLI puts into a chat itself (its environment at the start of every chat, what
// its hooks add) is kept among the user's messages of the chat, and its load replays it as such;
// the agent's own history view leaves out a user message whose text starts with these tags.
const GEMINI_CONTEXT_TAGS = ['<session_context>', '<hook_context>'];

export const isAgentContextMessage = (agentId: string | undefined, text: string): boolean => {
  if (agentId !== 'gemini-cli') return false;
  const trimmed = text.trim();
  return GEMINI_CONTEXT_TAGS.some((tag) => trimmed.startsWith(tag));
};

const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'svg'];

export const extensionOf = (name: string): string => {
  const base = name.split(/[\\/]/).pop() ?? '';
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
};

export const isImageName = (name: string): boolean => IMAGE_EXTENSIONS.includes(extensionOf(name));

// "[@name](file://<url-encoded path>)"
const ATTACHMENT_LINK = /\[@([^\]]+)\]\(file:\/\/([^)\s]+)\)/g;

export function extractFileAttachmentsFromMarkdown(text: string): AttachmentItem[] {
  const found: AttachmentItem[] = [];
  for (const m of text.matchAll(ATTACHMENT_LINK)) {
    let path = m[2];
    try {
      path = decodeURIComponent(path);
    } catch {
      // a malformed escape: the path as written
    }
    const name = m[1];
    found.push({ id: crypto.randomUUID(), path, name, type: isImageName(name) ? 'image' : 'file' });
  }
  return found;
}

export const stripFileAttachmentLinks = (text: string): string => text.replace(ATTACHMENT_LINK, '').trim();

// The text of a user or agent message as it is shown: context blocks, thinking blocks and
// attachment links removed, a slash command shown as the command and its arguments.
export function cleanMessageText(input: string): string {
  let text = input.replace(/<context[^>]*>[\s\S]*?<\/context>/g, '');
  const name = /<command-name>([\s\S]*?)<\/command-name>/.exec(text);
  if (name) {
    const args = /<command-args>([\s\S]*?)<\/command-args>/.exec(text);
    text = args && args[1].trim() ? `${name[1].trim()} ${args[1].trim()}` : name[1].trim();
  } else if (/<\/?command-(message|args|name)>/.test(text)) {
    const bare = text.replace(/<\/?command-[a-z]+>/g, '');
    const slash = /(?:^|\s)(\/[\w:-]+)/.exec(bare);
    text = slash ? slash[1] : bare;
  }
  text = text.replace(/<thinking[^>]*>[\s\S]*?<\/thinking>/g, '');
  return stripFileAttachmentLinks(text);
}

const MIME: Record<string, string> = {
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  png: 'image/png',
  gif: 'image/gif',
  bmp: 'image/bmp',
  webp: 'image/webp',
  svg: 'image/svg+xml',
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  ogg: 'audio/ogg',
  m4a: 'audio/mp4',
  aac: 'audio/aac',
  flac: 'audio/flac',
  webm: 'audio/webm',
  pdf: 'application/pdf',
  txt: 'text/plain',
  md: 'text/markdown',
  html: 'text/html',
  css: 'text/css',
  js: 'text/javascript',
  jsx: 'text/javascript',
  json: 'application/json',
  xml: 'application/xml',
  py: 'text/x-python',
  java: 'text/x-java',
  cpp: 'text/x-c++',
  c: 'text/x-c',
  go: 'text/x-go',
  rs: 'text/x-rust',
  php: 'text/x-php',
  rb: 'text/x-ruby',
  swift: 'text/x-swift',
  kt: 'text/x-kotlin',
  ts: 'text/typescript',
  tsx: 'text/typescript',
  zip: 'application/zip',
  tar: 'application/x-tar',
  gz: 'application/gzip',
};

export const getMimeType = (name: string): string => MIME[extensionOf(name)] ?? 'application/octet-stream';

export function getContentType(mimeType: string): 'image' | 'audio' | 'resource_link' {
  if (mimeType.startsWith('image/')) return 'image';
  if (mimeType.startsWith('audio/')) return 'audio';
  return 'resource_link';
}

// Returns whether a caught error reads as "the agent needs a sign-in".
const AUTH_MARKS = [
  'Authentication required',
  'auth_required',
  'authentication_error',
  '401 Unauthorized',
  'Invalid bearer token',
  '身份验证失败',
  'Unauthorized',
];

export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error) return String((error as { message: unknown }).message);
  return String(error);
}

export const checkAuthError = (error: unknown): boolean => {
  const t = errorText(error);
  return AUTH_MARKS.some((m) => t.includes(m));
};

// The instance that a refused start left waiting for a sign-in: the sidecar's "Authentication
// required" error names it under "agent_instance_id" in its data, which the desktop appends to
// the message as JSON text. (Its "agent_id" is the agent's name, not an instance.)
export function signInInstanceId(error: unknown): string | undefined {
  const text = errorText(error);
  if (!text.startsWith('Authentication required')) return undefined;
  const brace = text.indexOf('{');
  if (brace < 0) return undefined;
  try {
    const data = JSON.parse(text.slice(brace)) as Record<string, unknown>;
    const id = data?.agent_instance_id;
    return typeof id === 'string' && id !== '' ? id : undefined;
  } catch {
    return undefined;
  }
}

// Whether a reply says that the agent instance `instanceId` no longer exists (its process ended):
// the sidecar answers "agent instance <id> not found" for a request to it, and its proxy
// settings "agent instance not found: <id>".
export function instanceGone(error: unknown, instanceId: string | undefined): boolean {
  if (!instanceId) return false;
  const text = errorText(error);
  return text.includes(`agent instance ${instanceId} not found`) || text.includes(`agent instance not found: ${instanceId}`);
}

// What the chat says when the agent process of its session ended on its own.
export function agentStoppedText(exitCode: number | null | undefined): string {
  const code = typeof exitCode === 'number' ? ` (exit code ${exitCode})` : '';
  return `The agent stopped${code}. Your next message or New Chat starts it again.`;
}
