// What the prompt form of one panel holds between key strokes: the typed text, the thinking
// level, the mentions and the attachment strip.
import type { AttachmentItem } from '../model/types';
import type { ChatCore } from '../session/chat-core';
import type { MentionItem, SubmissionFile, ThinkingLevel } from './prompt-blocks';

const isUrlPath = (p: string) => p.startsWith('data:') || p.startsWith('blob:');

export class ComposerState {
  constructor(private readonly c: ChatCore) {}

  setText(text: string): void {
    if (text !== this.c.state.text) this.c.patch({ text });
  }

  setThinking(thinking: ThinkingLevel): void {
    this.c.patch({ thinking });
  }

  addMention(m: MentionItem): void {
    if (!this.c.state.mentions.some((x) => x.id === m.id)) this.c.patch({ mentions: [...this.c.state.mentions, m] });
  }

  removeMention(id: string): void {
    this.c.patch({ mentions: this.c.state.mentions.filter((m) => m.id !== id) });
  }

  // A command's argument hint only stands until the user goes on typing.
  removeCommandHints(): void {
    const { mentions } = this.c.state;
    if (mentions.some((m) => m.type === 'command')) this.c.patch({ mentions: mentions.filter((m) => m.type !== 'command') });
  }

  // Backspace in an empty box takes back the last mention.
  removeLastMention(): void {
    if (this.c.state.mentions.length > 0) this.c.patch({ mentions: this.c.state.mentions.slice(0, -1) });
  }

  clearMentions(): void {
    if (this.c.state.mentions.length > 0) this.c.patch({ mentions: [] });
  }

  addAttachment(a: AttachmentItem): void {
    const dup = this.c.state.attachments.some((x) => x.name === a.name && (a.size === undefined || x.size === a.size));
    if (!dup) this.c.patch({ attachments: [...this.c.state.attachments, a] });
  }

  removeAttachment(id: string): void {
    const gone = this.c.state.attachments.find((a) => a.id === id);
    if (gone?.path.startsWith('blob:')) URL.revokeObjectURL(gone.path);
    this.c.patch({ attachments: this.c.state.attachments.filter((a) => a.id !== id) });
  }

  clearAttachments(): void {
    for (const a of this.c.state.attachments) if (a.path.startsWith('blob:')) URL.revokeObjectURL(a.path);
    this.c.patch({ attachments: [] });
  }

  // Whether a submission would send anything: text, a mention or a file (its own, and with
  // `withStrip` those of the attachment strip).
  hasContent(text: string, files: readonly SubmissionFile[] = [], withStrip = true): boolean {
    const { mentions, attachments } = this.c.state;
    return text.trim() !== '' || mentions.length > 0 || files.length > 0 || (withStrip && attachments.length > 0);
  }

  // The attachment strip as files of a submission.
  attachmentFiles(): SubmissionFile[] {
    return this.c.state.attachments.map((a) => ({
      type: 'file',
      url: isUrlPath(a.path) ? a.path : `file://${a.path}`,
      filename: a.name,
      path: a.path,
      name: a.name,
      ...(a.isClipboardImage ? { isClipboardImage: true } : {}),
      ...(a.imageData ? { imageData: a.imageData } : {}),
    }));
  }
}
