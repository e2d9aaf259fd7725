// Paste of files and images anywhere on the page: one listener, on the capture phase, takes over
// a paste into a text box, input or editable element when it carries files or an image, and hands
// what it finds to the current worker's composer as attachments ("add-attachment"). Web clipboard
// images come first; otherwise the native clipboard is asked for files, an image and text at once,
// and text alone is inserted at the caret as the paste would have.
import { ClipboardService } from '../../shell/native/clipboard-service';
import { isImageName } from '../model/text';
import type { AttachmentItem } from '../model/types';
import { clipboardImageAttachment, type ClipboardImage } from './clipboard-image';

type Listener = (a: AttachmentItem) => void;
const listeners = new Set<Listener>();

// The page's attachment channel: paste and drag-and-drop add attachments through it, and the
// panel of the current worker takes them.
export const attachmentEvents = {
  on(fn: Listener): () => void {
    listeners.add(fn);
    return () => listeners.delete(fn);
  },
  emit(a: AttachmentItem): void {
    for (const fn of [...listeners]) fn(a);
  },
};

export interface PasteSources {
  files(): Promise<string[]>;
  image(): Promise<ClipboardImage | null>;
  text(): Promise<string | null>;
}

const nativeSources: PasteSources = {
  files: () => ClipboardService.readFilesFromClipboard(),
  image: () => ClipboardService.readImageFromClipboard(),
  text: () => ClipboardService.readTextFromClipboard(),
};

const lastPart = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() || 'Unknown';

export const fileAttachment = (path: string): AttachmentItem => ({
  id: crypto.randomUUID(),
  path,
  name: lastPart(path),
  type: isImageName(path) ? 'image' : 'file',
});

function isEditable(t: EventTarget | null): t is HTMLElement {
  if (!(t instanceof HTMLElement)) return false;
  return t instanceof HTMLTextAreaElement || t instanceof HTMLInputElement || t.isContentEditable;
}

// Puts text at the caret of a text box or input, over its selection, and tells React about it.
function insertText(target: HTMLElement, text: string): void {
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLInputElement) {
    const start = target.selectionStart ?? target.value.length;
    const end = target.selectionEnd ?? start;
    const next = target.value.slice(0, start) + text + target.value.slice(end);
    const proto = target instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value')?.set?.call(target, next);
    target.setSelectionRange(start + text.length, start + text.length);
    target.dispatchEvent(new Event('input', { bubbles: true }));
  } else {
    document.execCommand?.('insertText', false, text);
  }
}

let pasting = false;

export async function handlePaste(e: ClipboardEvent, sources: PasteSources = nativeSources): Promise<void> {
  const target = e.target;
  if (!isEditable(target)) return;
  const items = Array.from(e.clipboardData?.items ?? []);
  const types = Array.from(e.clipboardData?.types ?? []);
  if (!types.includes('Files') && !items.some((i) => i.type.startsWith('image/'))) return;
  e.preventDefault();
  e.stopPropagation();
  if (pasting) return;
  pasting = true;
  try {
    const images = items.filter((i) => i.type.startsWith('image/')).map((i) => i.getAsFile()).filter((f): f is File => f !== null);
    if (images.length > 0) {
      for (const file of images) {
        const bytes = new Uint8Array(await file.arrayBuffer());
        attachmentEvents.emit({
          id: crypto.randomUUID(),
          path: URL.createObjectURL(file),
          name: `clipboard-image-${Date.now()}.${file.type.split('/')[1] || 'png'}`,
          type: 'image',
          isClipboardImage: true,
          imageData: bytes,
        });
      }
      return;
    }
    const [files, image, text] = await Promise.all([sources.files(), sources.image(), sources.text()]);
    if (image) {
      attachmentEvents.emit(clipboardImageAttachment(image));
      return;
    }
    if (files.length > 0) {
      for (const path of files) attachmentEvents.emit(fileAttachment(path));
      return;
    }
    if (text) insertText(target, text);
  } catch (error) {
    console.error('[Paste] Failed to paste:', error);
  } finally {
    pasting = false;
  }
}

let users = 0;
let removeListener: (() => void) | null = null;

// Registers the page's one paste listener while at least one composer is mounted; answers this
// user's release.
export function installPagePaste(sources?: PasteSources): () => void {
  if (users++ === 0) {
    const onPaste = (e: ClipboardEvent) => void handlePaste(e, sources);
    document.addEventListener('paste', onPaste, true);
    removeListener = () => document.removeEventListener('paste', onPaste, true);
  }
  let released = false;
  return () => {
    if (released) return;
    released = true;
    if (--users === 0) {
      removeListener?.();
      removeListener = null;
    }
  };
}
