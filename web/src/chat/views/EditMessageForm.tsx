// The prompt form inside a sent user message: its text (without the context blocks, which go back
// unchanged), its files, the tool row (attach, mentions, thinking) and, when the message belongs
// to a session, the mode and model selectors. Submitting cuts the conversation there, puts the
// workspace and the agent's session back and sends the edited prompt with the worker's mentions
// and thinking level.
import { useFileDialog } from '../composer/file-dialog';
import { useContext, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from 'react';
import { ArrowUp, FileText, X } from 'lucide-react';
import { isImageName } from '../model/text';
import type { UserMessageEntry } from '../model/types';
import { editedPrompt, editFiles, splitContextBlocks, type EditFile } from '../composer/edit-message';
import type { ChatController } from '../session/chat-controller';
import type { MentionItem } from '../composer/prompt-blocks';
import { useWorkerStore } from '../../shell/stores/worker-store';
import { ConversationWidthContext } from '../../shell/workspace/WorkspacePage';
import { isNarrowChat } from './chat-context';
import { ChatTools, focusAtEnd, MentionChips, WorkspaceMentionPicker } from './ChatTools';
import { ModeSelector, ModelSelector } from './SessionControls';

const lastPart = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? 'Unknown';
const noSubscribe = () => () => {};

export function EditMessageForm({ entry, controller, onClose }: { entry: UserMessageEntry; controller: ChatController; onClose: () => void }) {
  const [{ text: initial, blocks }] = useState(() => splitContextBlocks(entry.content));
  const [text, setText] = useState(initial);
  const [files, setFiles] = useState<EditFile[]>([]);
  const form = useRef<HTMLFormElement>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const snap = useSyncExternalStore(controller?.subscribe ?? noSubscribe, controller.getSnapshot);
  const worker = useWorkerStore((s) => s.workers.find((w) => w.id === controller.workerId));
  const narrow = isNarrowChat(useContext(ConversationWidthContext).width);
  const [pickerOpen, setPickerOpen] = useState(false);
  const focusBox = () => focusAtEnd(box.current);

  useEffect(() => {
    let live = true;
    void editFiles(entry.attachments ?? []).then((f) => live && setFiles(f));
    return () => {
      live = false;
    };
  }, [entry.attachments]);

  useLayoutEffect(() => focusAtEnd(box.current), []);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, 192)}px`;
  }, [text]);

  // A click outside the form cancels, unless it lands in a dialog (the file dialog's, a menu's).
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      const t = e.target as Element | null;
      if (!t || form.current?.contains(t) || t.closest('[role="dialog"], [role="listbox"], [role="menu"]')) return;
      onClose();
    };
    document.addEventListener('mousedown', onDown, true);
    return () => document.removeEventListener('mousedown', onDown, true);
  }, [onClose]);

  const submit = () => {
    const prompt = editedPrompt(text, blocks);
    if (prompt === null) {
      console.warn('[EditMessage] An empty message is not sent');
      return;
    }
    onClose();
    void controller.editMessage(entry.id, prompt, files);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    } else if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      submit();
    }
  };

  const attach = useFileDialog(
    'EditMessage',
    (path) => {
      const name = lastPart(path);
      const ext = name.split('.').pop()?.toLowerCase() ?? '';
      const mediaType = isImageName(name) ? `image/${ext === 'jpg' ? 'jpeg' : ext}` : 'application/octet-stream';
      setFiles((f) => [...f, { id: crypto.randomUUID(), type: 'file', url: `file://${path}`, path, name, filename: name, mediaType }]);
    },
    () => box.current?.focus(),
  );

  const chooseMention = (m: MentionItem) => {
    controller.addMention(m);
    setPickerOpen(false);
    setTimeout(focusBox, 100);
  };

  return (
    <form
      ref={form}
      className="composer message-edit"
      data-testid="message-edit-form"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      {files.length > 0 && (
        <div className="attachment-strip">
          {files.map((f) => (
            <span key={f.id} className="attachment-chip" title={f.path}>
              {f.mediaType?.startsWith('image/') && f.url?.startsWith('data:') ? (
                <img className="attachment-tile" src={f.url} alt={f.name} />
              ) : (
                <FileText size={12} />
              )}
              {f.name}
              <button type="button" className="link-button" aria-label="Remove" onClick={() => setFiles((all) => all.filter((x) => x.id !== f.id))}>
                <X size={10} />
              </button>
            </span>
          ))}
        </div>
      )}
      {pickerOpen && (
        <WorkspaceMentionPicker
          onChoose={chooseMention}
          onClose={() => {
            setPickerOpen(false);
            setTimeout(focusBox, 0);
          }}
        />
      )}
      <MentionChips mentions={snap.mentions} onRemove={(id) => (controller.removeMention(id), focusBox())} />
      <textarea
        ref={box}
        name="message"
        className="composer-input"
        data-testid="message-edit-input"
        rows={1}
        placeholder="Edit your message..."
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <div className="composer-bar">
        <ChatTools
          controller={controller}
          thinking={snap.thinking}
          mentionOpen={pickerOpen}
          onAttach={() => void attach()}
          onToggleMention={() => setPickerOpen((open) => !open)}
        />
        <div className="composer-controls">
          {snap.session && !narrow && (
            <span className="edit-selectors" data-testid="message-edit-selectors">
              <ModeSelector controller={controller} snap={snap} onDone={() => box.current?.focus()} />
              {worker && <ModelSelector worker={worker} snap={snap} />}
            </span>
          )}
          <button type="button" className="button small" data-testid="message-edit-cancel" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="send-button" data-testid="message-edit-send" aria-label="Send" disabled={!text.trim()}>
            <ArrowUp size={14} />
          </button>
        </div>
      </div>
    </form>
  );
}
