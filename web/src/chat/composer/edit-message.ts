// The text and files the edit form of a sent message starts from, and what it sends back.
import { HostService } from '../../shell/native/host-service';
import type { AttachmentItem } from '../model/types';
import type { SubmissionFile } from './prompt-blocks';

const CONTEXT_BLOCK = /<context[^>]*>[\s\S]*?<\/context>/g;

// The message text without its context blocks (they go back unchanged on submit), and the blocks.
export function splitContextBlocks(content: string): { text: string; blocks: string[] } {
  const blocks = content.match(CONTEXT_BLOCK) ?? [];
  return { text: content.replace(CONTEXT_BLOCK, '').trim(), blocks };
}

// The edited text as it is sent: trimmed, then each removed context block after a blank line.
// An empty text answers null (nothing is sent).
export function editedPrompt(text: string, blocks: readonly string[]): string | null {
  const trimmed = text.trim();
  if (!trimmed) return null;
  return [trimmed, ...blocks].join('\n\n');
}

const IMAGE_TYPES: Record<string, string> = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp' };
const extension = (name: string) => name.split('.').pop()?.toLowerCase() ?? '';

export interface EditFile extends SubmissionFile {
  id: string;
}

// The message's attachments as the form's files: images as "data:" URLs (read from disk when they
// are paths), other files by their path.
export async function editFiles(
  attachments: readonly AttachmentItem[],
  readBase64: (path: string) => Promise<string> = (p) => HostService.readFileAsBase64(p),
): Promise<EditFile[]> {
  const out: EditFile[] = [];
  for (const a of attachments) {
    const base = { id: a.id, type: 'file' as const, filename: a.name, name: a.name };
    const isUrl = a.path.startsWith('data:') || a.path.startsWith('blob:');
    if (a.type !== 'image') {
      out.push({ ...base, url: isUrl ? a.path : `file://${a.path}`, path: a.path, mediaType: 'application/octet-stream' });
      continue;
    }
    const mediaType = IMAGE_TYPES[extension(a.name)] ?? 'image/png';
    if (isUrl) {
      out.push({ ...base, url: a.path, path: a.path, mediaType });
      continue;
    }
    try {
      const data = await readBase64(a.path);
      out.push({ ...base, url: `data:${mediaType};base64,${data}`, path: a.path, mediaType });
    } catch (error) {
      console.warn('[EditMessage] Failed to read an attachment:', a.path, error);
      out.push({ ...base, url: `file://${a.path}`, path: a.path, mediaType });
    }
  }
  return out;
}
