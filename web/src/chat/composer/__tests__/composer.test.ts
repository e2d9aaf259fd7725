// A submission as content blocks, and clipboard images as attachments.
import { buildPromptBlocks, messageAttachments, ThinkingLevel, userMessageText, type FileReaders, type MentionItem } from '../prompt-blocks';
import { clipboardImageAttachment, encodedImageKind, type PixelCanvas } from '../clipboard-image';

const files: Record<string, string> = { '/p/notes.md': '# Notes' };
const readers: FileReaders = {
  readText: async (path) => {
    if (path in files) return files[path];
    throw new Error(`EISDIR ${path}`);
  },
  readBase64: async (path) => {
    if (path === '/p/pic.png') return 'UE5H';
    throw new Error('unreadable');
  },
  fetchBlob: async () => ({ bytes: new Uint8Array([1, 2, 3]), type: 'image/webp' }),
};

const fileMention: MentionItem = { id: '/p/notes.md', label: '@notes.md', path: '/p/notes.md', type: 'file' };
const folderMention: MentionItem = { id: '/p/src', label: '@src', path: '/p/src', type: 'folder' };
const mcpMention: MentionItem = { id: 'fs', label: '@filesystem', type: 'mcp' };

describe('buildPromptBlocks', () => {
  it('sends the text, then the mentions and files in order, and the thinking tag last', async () => {
    const blocks = await buildPromptBlocks(
      {
        text: 'look at these',
        mentions: [fileMention, mcpMention, folderMention, { id: 'c', label: 'review', type: 'command', commandHint: '<pr>' }],
        files: [
          { type: 'file', url: 'file:///p/pic.png', name: 'pic.png' },
          { type: 'file', url: 'data:image/jpeg;base64,QUJD', name: 'clipboard-image-1.jpeg' },
          { type: 'file', url: 'blob:abc', name: 'clip.png' },
          { type: 'file', url: 'file:///p/gone.png', name: 'gone.png' },
          { type: 'file', path: '/p/report.pdf', name: 'report.pdf' },
        ],
        thinking: ThinkingLevel.High,
      },
      readers,
    );
    expect(blocks).toEqual([
      { type: 'text', text: 'look at these' },
      { type: 'resource', resource: { uri: 'file:///p/notes.md', text: '# Notes', mimeType: 'text/markdown' } },
      { type: 'text', text: '[MCP Server: filesystem]' },
      { type: 'resource_link', uri: 'file:///p/src', name: '@src' },
      { type: 'text', text: '/review | <pr>' },
      { type: 'image', mimeType: 'image/png', data: 'UE5H' },
      { type: 'image', mimeType: 'image/jpeg', data: 'QUJD' },
      { type: 'image', mimeType: 'image/webp', data: 'AQID' },
      { type: 'resource_link', uri: 'file:///p/gone.png', name: 'gone.png', mimeType: 'image/png' },
      { type: 'resource_link', uri: 'file:///p/report.pdf', name: 'report.pdf', mimeType: 'application/pdf' },
      { type: 'text', text: '<thinking>ultrathink</thinking>' },
    ]);
  });

  it('leaves out a blank text and the thinking tag when thinking is off', async () => {
    expect(await buildPromptBlocks({ text: '  ', mentions: [mcpMention], files: [], thinking: ThinkingLevel.None }, readers)).toEqual([
      { type: 'text', text: '[MCP Server: filesystem]' },
    ]);
  });

  it('shows the mention labels before the typed text in the user message', () => {
    expect(userMessageText('fix it', [fileMention, mcpMention])).toBe('@notes.md @filesystem fix it');
    expect(userMessageText(' ', [fileMention])).toBe('@notes.md');
    expect(messageAttachments([{ type: 'file', url: 'file:///p/a.png', name: 'a.png' }], 7)).toEqual([
      { id: '7-a.png', path: '/p/a.png', name: 'a.png', type: 'image' },
    ]);
  });
});

describe('clipboardImageAttachment', () => {
  const drawn: { width: number; height: number }[] = [];
  const canvas: PixelCanvas = {
    toPngDataUrl(_pixels, width, height) {
      drawn.push({ width, height });
      return `data:image/png;base64,${width}x${height}`;
    },
  };
  beforeEach(() => (drawn.length = 0));

  it.each([
    ['PNG', [137, 80, 78, 71, 13, 10, 26, 10], 'image/png'],
    ['JPEG', [255, 216, 255, 224, 0, 16, 74, 70], 'image/jpeg'],
    ['GIF', [71, 73, 70, 56, 57, 97, 1, 0], 'image/gif'],
  ])('keeps an encoded %s image as it is', (_name, bytes, kind) => {
    expect(encodedImageKind(new Uint8Array(bytes))).toBe(kind);
    let blob: Blob | undefined;
    const a = clipboardImageAttachment(new Uint8Array(bytes), { now: 5, canvas, makeObjectUrl: (b) => ((blob = b), 'blob:x') });
    expect(a).toMatchObject({ path: 'blob:x', name: 'clipboard-image-5.png', type: 'image', isClipboardImage: true });
    expect(blob?.type).toBe(kind);
    expect(drawn).toEqual([]);
  });

  it('draws raw pixels at their real width and height, a wide screenshot included', () => {
    const a = clipboardImageAttachment({ width: 200, height: 50, bytes: new Uint8Array(200 * 50 * 4) }, { canvas });
    expect(drawn).toEqual([{ width: 200, height: 50 }]);
    expect(a.path).toBe('data:image/png;base64,200x50');
  });

  it('refuses raw pixels whose size is unknown or does not match', () => {
    expect(() => clipboardImageAttachment(new Uint8Array(4 * 100 * 100), { canvas })).toThrow('without its size');
    expect(() => clipboardImageAttachment({ width: 100, height: 99, bytes: new Uint8Array(4 * 100 * 100) }, { canvas })).toThrow('does not match');
    expect(drawn).toEqual([]);
  });
});

describe('slash commands', () => {
  it('offers the commands a typed prefix names and puts the chosen one in place of the prefix', async () => {
    const { matchingCommands, takeCommand, BUILT_IN_COMMANDS } = await import('../slash-commands');
    expect(matchingCommands('/in').map((c) => c.name)).toEqual(['/init']);
    expect(matchingCommands('')).toEqual([]);
    expect(matchingCommands('/x')).toEqual([]);
    expect(takeCommand('please /in now', 10, BUILT_IN_COMMANDS[0])).toEqual({ text: 'please /init now', caret: 12 });
  });
});
