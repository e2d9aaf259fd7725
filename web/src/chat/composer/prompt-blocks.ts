// One submission of the composer as the content blocks of `service_prompt`, in the order the user
// gave them: the typed text, each mention, each file, and the thinking tag last. Files are read
// one after the other so that the block order is the submission order.
import { getContentType, getMimeType, isImageName } from '../model/text';
import type { AttachmentItem } from '../model/types';

export type ThinkingLevel = '' | 'ultrathink';
export const ThinkingLevel = { None: '' as ThinkingLevel, High: 'ultrathink' as ThinkingLevel };

export interface MentionItem {
  id: string;
  label: string;
  path?: string;
  type: 'mcp' | 'file' | 'folder' | 'command';
  commandHint?: string;
}

export interface SubmissionFile {
  type: 'file';
  url?: string;
  mediaType?: string;
  filename?: string;
  path?: string;
  name?: string;
  isClipboardImage?: boolean;
  imageData?: Uint8Array;
}

export type PromptContentBlock =
  | { type: 'text'; text: string }
  | { type: 'resource'; resource: { uri: string; text: string; mimeType: string } }
  | { type: 'resource_link'; uri: string; name: string; mimeType?: string }
  | { type: 'image'; mimeType: string; data: string }
  | { type: 'audio'; mimeType: string; data: string };

export interface FileReaders {
  readText(path: string): Promise<string>;
  readBase64(path: string): Promise<string>;
  fetchBlob(url: string): Promise<{ bytes: Uint8Array; type?: string }>;
}

// Where a submitted file lives: data and blob URLs as they are, file URLs as paths.
export function filePath(file: SubmissionFile): string {
  const url = file.url ?? '';
  if (url.startsWith('data:') || url.startsWith('blob:')) return url;
  if (url.startsWith('file://')) return url.slice('file://'.length);
  return url || file.path || '';
}

export function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

// The user message's text: the mention labels first, then what was typed.
export function userMessageText(text: string, mentions: MentionItem[]): string {
  if (mentions.length === 0) return text;
  const labels = mentions.map((m) => m.label).join(' ');
  return text.trim() ? `${labels} ${text}` : labels;
}

export function messageAttachments(files: SubmissionFile[], now = Date.now()): AttachmentItem[] {
  return files.map((f) => {
    const name = f.name ?? f.filename ?? 'unknown';
    return {
      id: `${now}-${name}`,
      path: filePath(f),
      name,
      type: isImageName(name) ? 'image' : 'file',
      ...(f.isClipboardImage ? { isClipboardImage: true } : {}),
      ...(f.imageData ? { imageData: f.imageData } : {}),
    };
  });
}

export async function buildPromptBlocks(
  input: { text: string; mentions: MentionItem[]; files: SubmissionFile[]; thinking: ThinkingLevel },
  readers: FileReaders,
): Promise<PromptContentBlock[]> {
  const blocks: PromptContentBlock[] = [];
  if (input.text.trim()) blocks.push({ type: 'text', text: input.text });
  for (const m of input.mentions) {
    if (m.type === 'mcp') {
      blocks.push({ type: 'text', text: `[MCP Server: ${m.label.replace(/^@/, '')}]` });
    } else if (m.type === 'command') {
      blocks.push({ type: 'text', text: m.commandHint ? `/${m.label} | ${m.commandHint}` : `/${m.label}` });
    } else if (m.path) {
      try {
        const text = await readers.readText(m.path);
        blocks.push({ type: 'resource', resource: { uri: `file://${m.path}`, text, mimeType: getMimeType(m.label) } });
      } catch (error) {
        console.warn('Failed to read file for mention', m.path, error);
        blocks.push({ type: 'resource_link', uri: `file://${m.path}`, name: m.label });
      }
    } else {
      console.warn('Mention without a path skipped', m);
    }
  }
  for (const f of input.files) {
    const path = filePath(f);
    if (!path) continue;
    const name = f.name ?? f.filename ?? path.split('/').pop() ?? 'unknown';
    let mimeType = f.mediaType || getMimeType(name);
    const kind = getContentType(mimeType);
    const link: PromptContentBlock = { type: 'resource_link', uri: `file://${path}`, name, mimeType };
    if (kind === 'resource_link') {
      blocks.push(link);
      continue;
    }
    try {
      let data: string;
      if (kind === 'image' && path.startsWith('data:')) {
        const comma = path.indexOf(',');
        mimeType = path.slice(5, path.indexOf(';')) || mimeType;
        data = path.slice(comma + 1);
      } else if (path.startsWith('blob:')) {
        const blob = await readers.fetchBlob(path);
        mimeType = blob.type || mimeType;
        data = toBase64(blob.bytes);
      } else {
        data = await readers.readBase64(path);
      }
      blocks.push({ type: kind, mimeType, data });
    } catch (error) {
      console.warn('Failed to read attachment, sending a link', path, error);
      blocks.push(link);
    }
  }
  if (input.thinking === ThinkingLevel.High) blocks.push({ type: 'text', text: '<thinking>ultrathink</thinking>' });
  return blocks;
}
