// The page's paste of files and images: what a paste carries decides whether it is taken over,
// where its attachments come from, and that they reach the composer of the worker on screen only.
import { act, cleanup, render, waitFor } from '@testing-library/react';
import { installFakeNative } from '../../../test/fake-native';
import { ClaudeCodeAgent, GeminiAgent } from '../../../shell/agents/agents';
import { useAgentStore } from '../../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../../shell/stores/worker-store';
import { useWorkspaceStore } from '../../../shell/stores/workspace-store';
import { ChatPanel } from '../../views/ChatPanel';
import { attachmentEvents, handlePaste, type PasteSources } from '../page-paste';
import type { AttachmentItem } from '../../model/types';

afterEach(cleanup);

const PNG = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10, 0, 0]);

function pasteEvent(target: EventTarget, data: { types?: string[]; items?: { type: string; file?: File }[] }) {
  const e = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent;
  const items = (data.items ?? []).map((i) => ({ type: i.type, getAsFile: () => i.file ?? null }));
  Object.defineProperty(e, 'clipboardData', { value: { types: data.types ?? [], items } });
  Object.defineProperty(e, 'target', { value: target });
  return e;
}

const sources = (s: Partial<{ files: string[]; image: Uint8Array | null; text: string | null }>): PasteSources & { asked: number } => {
  const out = {
    asked: 0,
    files: async () => (out.asked++, s.files ?? []),
    image: async () => s.image ?? null,
    text: async () => s.text ?? null,
  };
  return out;
};

describe('page paste', () => {
  const box = () => {
    const t = document.createElement('textarea');
    document.body.appendChild(t);
    t.value = 'ab';
    t.setSelectionRange(1, 1);
    return t;
  };

  it.each([
    {
      name: 'a web clipboard image wins over the native clipboard',
      data: { types: ['Files'], items: [{ type: 'image/png', file: new File([PNG], 'x.png', { type: 'image/png' }) }] },
      native: { files: ['/tmp/a.txt'] },
      expected: [{ type: 'image', isClipboardImage: true, name: /^clipboard-image-\d+\.png$/ }],
      asked: 0,
      text: 'ab',
    },
    {
      name: 'a native image comes before files',
      data: { types: ['Files'] },
      native: { files: ['/tmp/a.txt'], image: PNG },
      expected: [{ type: 'image', isClipboardImage: true, name: /^clipboard-image-\d+\.png$/ }],
      asked: 1,
      text: 'ab',
    },
    {
      name: 'native files become attachments of their own type',
      data: { types: ['Files'] },
      native: { files: ['/tmp/a.txt', '/tmp/pic.JPG'] },
      expected: [
        { type: 'file', name: /^a\.txt$/ },
        { type: 'image', name: /^pic\.JPG$/ },
      ],
      asked: 1,
      text: 'ab',
    },
    {
      name: 'with neither, the clipboard text goes in at the caret',
      data: { types: ['Files'] },
      native: { text: 'XY' },
      expected: [],
      asked: 1,
      text: 'aXYb',
    },
    {
      name: 'plain text is left to the text box',
      data: { types: ['text/plain'] },
      native: { files: ['/tmp/a.txt'] },
      expected: [],
      asked: 0,
      text: 'ab',
    },
  ])('$name', async ({ data, native, expected, asked, text }) => {
    const got: AttachmentItem[] = [];
    const off = attachmentEvents.on((a) => got.push(a));
    const target = box();
    const src = sources(native);
    const e = pasteEvent(target, data);
    await handlePaste(e, src);
    off();
    expect(got.map((a) => a.type)).toEqual(expected.map((x) => x.type));
    got.forEach((a, i) => {
      expect(a.name).toMatch(expected[i].name);
      if ('isClipboardImage' in expected[i]) expect(a.isClipboardImage).toBe(true);
    });
    expect(src.asked).toBe(asked);
    expect(e.defaultPrevented).toBe(data.types.includes('Files'));
    expect(target.value).toBe(text);
    target.remove();
  });

  it('ignores a paste outside editable elements', async () => {
    const got: AttachmentItem[] = [];
    const off = attachmentEvents.on((a) => got.push(a));
    const src = sources({ files: ['/tmp/a.txt'] });
    const e = pasteEvent(document.body, { types: ['Files'] });
    await handlePaste(e, src);
    off();
    expect(got).toEqual([]);
    expect(e.defaultPrevented).toBe(false);
  });
});

describe('page paste into several panels', () => {
  it('adds the pasted files to the worker on screen only', async () => {
    const fake = installFakeNative();
    fake.handlers.get_clipboard_files = () => ['/home/ada/project/notes.md'];
    fake.handlers.file_exists = () => true;
    fake.handlers.get_clipboard_image = () => null;
    fake.handlers.get_clipboard_text = () => null;
    fake.handlers.service_initialize_agent = () => ({ protocolVersion: 1, _meta: { 'quarn/agentInstanceId': 'i' } });
    let n = 0;
    fake.handlers.service_new_session = () => ({ sessionId: `s${++n}` });
    for (const c of ['start_file_watchers', 'stop_file_watchers']) fake.handlers[c] = () => null;
    const a: WorkerRecord = { id: 'w-a', agent: ClaudeCodeAgent, removable: false };
    const b: WorkerRecord = { id: 'w-b', agent: GeminiAgent };
    useWorkspaceStore.setState({ currentWorkspace: '/home/ada/project', hasSwitchedWorkspace: 1 });
    useWorkerStore.setState({ workers: [{ ...a }, { ...b }], currentWorkerId: b.id });
    useAgentStore.setState({ agents: [ClaudeCodeAgent, GeminiAgent] });
    const view = render(
      <>
        <ChatPanel worker={a} visible={false} bindHandle={() => {}} onFirstMessage={() => {}} />
        <ChatPanel worker={b} visible bindHandle={() => {}} onFirstMessage={() => {}} />
      </>,
    );
    const input = view.container.querySelector('[data-worker-id="w-b"] [data-testid=composer-input]') as HTMLTextAreaElement;
    await act(async () => {
      input.dispatchEvent(pasteEvent(input, { types: ['Files'] }));
    });
    const strip = (id: string) => view.container.querySelector(`[data-worker-id="${id}"] .attachment-strip`)?.textContent ?? '';
    await waitFor(() => expect(strip('w-b')).toContain('notes.md'));
    expect(strip('w-a')).toBe('');
  });
});
