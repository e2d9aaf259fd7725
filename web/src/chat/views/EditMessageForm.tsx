// The prompt form inside a sent user message: its text (without the context blocks, which go back
// unchanged), its files, the tool row and the mode selector. Submitting cuts the conversation
// there, puts the workspace and the agent's session back and sends the edited prompt.
import { useFileDialog } from '../composer/file-dialog';
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from 'react';
import { ArrowUp, FileText, Paperclip, X } from 'lucide-react';
import { isImageName } from '../model/text';
import type { UserMessageEntry } from '../model/types';
import { editedPrompt, editFiles, splitContextBlocks, type EditFile } from '../composer/edit-message';
import type { ChatController } from '../session/chat-controller';
import { ModeSelector } from './SessionControls';

const lastPart = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? 'Unknown';
const noSubscribe = () => () => {};

export function EditMessageForm({ entry, controller, onClose }: { entry: UserMessageEntry; controller: ChatController; onClose: () => void }) {
  const [{ text: initial, blocks }] = useState(() => splitContextBlocks(entry.content));
  const [text, setText] = useState(initial);
  const [files, setFiles] = useState<EditFile[]>([]);
  const form = useRef<HTMLFormElement>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const snap = useSyncExternalStore(controller?.subscribe ?? noSubscribe, controller.getSnapshot);

  useEffect(() => {
    let live = true;
    void editFiles(entry.attachments ?? []).then((f) => live && setFiles(f));
    return () => {
      live = false;
    };
  }, [entry.attachments]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, []);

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
        <div className="composer-tools">
          <button type="button" className="icon-button" title="Attach files" aria-label="Attach files" onClick={() => void attach()}>
            <Paperclip size={14} />
          </button>
        </div>
        <div className="composer-controls">
          {snap.session && <span className="edit-mode-selector"><ModeSelector controller={controller} snap={snap} onDone={() => box.current?.focus()} /></span>}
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
