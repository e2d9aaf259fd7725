// The composer at the bottom of a chat panel: text box, attachments, tool row, session controls and
// the send or stop button.
import { useFileDialog } from '../composer/file-dialog';
import { forwardRef, memo, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { AlertCircle, ArrowUp, Loader2, RotateCw, Square } from 'lucide-react';
import { listen } from '../../shell/native/bridge';
import { useWorkerStore, type WorkerRecord } from '../../shell/stores/worker-store';
import { droppedPaths } from '../composer/dropped-paths';
import type { MentionItem } from '../composer/prompt-blocks';
import { commandHintMention, matchingCommands, slashCommands, takeCommand, type SlashCommand } from '../composer/slash-commands';
import { useCommandFilesStore } from '../../settings/agents/command-files-store';
import { caretPosition } from '../composer/caret-position';
import { isImageName } from '../model/text';
import type { ChatController, ChatSnapshot } from '../session/chat-controller';
import { AttachmentStrip } from './AttachmentStrip';
import { ChatTools, focusAtEnd, MentionChips, WorkspaceMentionPicker } from './ChatTools';
import { usePopupSide } from './popup-side';
import { ModeSelector, ModelSelector, SignInWidget, useSignInState } from './SessionControls';
import { ChatRefusal } from '../../settings/providers/ProxyRefusal';

export interface ComposerHandle {
  focus(): void;
}

const lastPart = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? 'Unknown';

// An error's first line (the sidecar appends its data as indented JSON); the whole text is the tooltip.
const firstLine = (text: string) => text.split('\n')[0].trim() || 'The agent could not start';

type ComposerProps = { controller: ChatController; snap: ChatSnapshot; worker: WorkerRecord; narrow?: boolean };

// The parts of the panel's snapshot that neither the composer nor its controls read: a snapshot
// that differs only in them (the conversation growing by a streamed piece, once per frame) does
// not render the composer again.
const UNREAD: ReadonlySet<keyof ChatSnapshot> = new Set(['entries', 'currentInputPlan', 'planVisible']);

export function sameComposerProps(a: ComposerProps, b: ComposerProps): boolean {
  if (a.controller !== b.controller || a.worker !== b.worker || a.narrow !== b.narrow) return false;
  if (a.snap === b.snap) return true;
  const keys = new Set([...Object.keys(a.snap), ...Object.keys(b.snap)] as (keyof ChatSnapshot)[]);
  for (const k of keys) if (!UNREAD.has(k) && a.snap[k] !== b.snap[k]) return false;
  return true;
}

export const Composer = memo(forwardRef<ComposerHandle, ComposerProps>(
  function Composer({ controller, snap, worker, narrow }, ref) {
    const box = useRef<HTMLTextAreaElement>(null);
    const [highlight, setHighlight] = useState(0);
    const [dismissedFor, setDismissedFor] = useState<string | null>(null);
    const [pickerOpen, setPickerOpen] = useState(false);
    const [hintCaret, setHintCaret] = useState(0);
    const [hintAt, setHintAt] = useState<{ left: number; top: number } | null>(null);
    const commandFiles = useCommandFilesStore((s) => s.commandFiles);
    const commands =
      worker.agent?.id === 'claude-code' && dismissedFor !== snap.text ? matchingCommands(snap.text, slashCommands(commandFiles)) : [];
    const [signIn, setSignIn] = useSignInState(worker.agent?.id);
    const focus = () => focusAtEnd(box.current);
    useImperativeHandle(ref, () => ({ focus }), []);

    // The box grows with its text up to three rows.
    useLayoutEffect(() => {
      const el = box.current;
      if (!el) return;
      el.style.height = 'auto';
      el.style.height = `${Math.min(el.scrollHeight, 192)}px`;
    }, [snap.text]);

    // A taken command's argument hint is drawn in grey right of the caret, not as a chip.
    const hint = snap.mentions.find((m) => m.type === 'command')?.commandHint;
    useLayoutEffect(() => {
      const el = box.current;
      if (!hint || !el) {
        setHintAt(null);
        return;
      }
      const at = caretPosition(el, Math.min(hintCaret, el.value.length));
      setHintAt({ left: el.offsetLeft + at.left, top: el.offsetTop + at.top });
    }, [hint, hintCaret, snap.text]);

    // Toasts stay above the composer. Only a scroll of an element around the form can move it: a
    // scroll elsewhere (the conversation list follows a streamed answer every frame) is not read,
    // as reading the form's place lays the page out. The offset is set on the root only when it
    // changes: setting it restyles the whole page.
    const form = useRef<HTMLFormElement>(null);
    const commandPopup = useRef<HTMLDivElement>(null);
    usePopupSide(commandPopup);
    useEffect(() => {
      let placed = '';
      const place = (e?: Event) => {
        const el = form.current;
        if (!el) return;
        const target = e?.target;
        if (target instanceof Element && !target.contains(el)) return;
        const offset = `${Math.max(154, window.innerHeight - el.getBoundingClientRect().top + 16)}px`;
        if (offset === placed) return;
        placed = offset;
        document.documentElement.style.setProperty('--toast-bottom-offset', offset);
      };
      place();
      window.addEventListener('resize', place);
      window.addEventListener('scroll', place, true);
      return () => {
        window.removeEventListener('resize', place);
        window.removeEventListener('scroll', place, true);
      };
    }, []);

    // Files dropped on the window join the current worker's attachments, like clipboard files.
    useEffect(() => {
      let unlisten: (() => void) | undefined;
      let live = true;
      listen('drag-drop', (e) => {
        if (!controller.isCurrentWorker()) return;
        for (const path of droppedPaths(e.payload))
          controller.addAttachment({ id: crypto.randomUUID(), path, name: lastPart(path), type: isImageName(path) ? 'image' : 'file' });
      })
        .then((fn) => (live ? (unlisten = fn) : fn()))
        .catch((error) => console.error('[Composer] Drag and drop listener failed:', error));
      return () => {
        live = false;
        unlisten?.();
      };
    }, [controller]);

    const chooseMention = (m: MentionItem) => {
      controller.addMention(m);
      if ((box.current?.value ?? snap.text) === '@') controller.setText('');
      setPickerOpen(false);
      setTimeout(focus, 100);
    };

    const status = worker.status;
    // A sign-in seen in the credential files starts the session a missing sign-in held back (with
    // the built-in provider, a fresh session on the same instance for the current worker); with the
    // built-in provider a sign-out seen there asks for sign-in again. Only changes count: a first reading of "not
    // signed in" blocks nobody (an agent may be signed in by other means, such as an API key in
    // its environment, that these files do not show).
    const builtIn = (worker.currentProvider?.rId ?? 'default') === 'default';
    const lastSignIn = useRef(signIn);
    const [signedOut, setSignedOut] = useState(false);
    useEffect(() => {
      const before = lastSignIn.current;
      lastSignIn.current = signIn;
      if (before === signIn) return;
      if (signIn === 'authorized') {
        setSignedOut(false);
        if (worker.status === 'auth_required') {
          if (builtIn && controller.isCurrentWorker()) void controller.managerSession();
          else void controller.retryStart();
        }
      } else if (signIn === 'unauthorized' && before === 'authorized' && builtIn) {
        setSignedOut(true);
        useWorkerStore.getState().updateWorker({ id: worker.id, status: 'auth_required' });
      }
    }, [signIn, worker.id, worker.status, builtIn, controller]);
    const needsSignIn = status === 'auth_required' || signedOut || (worker.agent.id !== 'claude-code' && signIn !== 'authorized');
    // A start that failed for a reason other than sign-in: its error and another try, instead of
    // a "Loading..." that would never end.
    const failed = !snap.session && status === 'unavailable' && snap.startError !== undefined;
    const busy = !failed && (status === 'pending' || snap.session?.status !== 'running');

    const submit = (e?: FormEvent) => {
      e?.preventDefault();
      const text = box.current?.value ?? snap.text;
      void controller.send({ text });
    };

    const take = (command: SlashCommand) => {
      const el = box.current;
      const caret = el?.selectionStart ?? snap.text.length;
      const next = takeCommand(snap.text, caret, command);
      controller.setText(next.text);
      setDismissedFor(next.text);
      setHintCaret(next.caret);
      const mention = commandHintMention(command);
      if (mention) controller.addMention(mention);
      setTimeout(() => {
        el?.focus();
        el?.setSelectionRange(next.caret, next.caret);
      }, 100);
    };

    const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
      if (e.nativeEvent.isComposing || e.keyCode === 229) {
        e.preventDefault();
        return;
      }
      if (!e.ctrlKey && !e.metaKey && !e.altKey) controller.removeCommandHints();
      if (e.key === 'Backspace' && e.currentTarget.value === '' && snap.mentions.length > 0) {
        e.preventDefault();
        controller.removeLastMention();
        return;
      }
      if (commands.length > 0) {
        const i = Math.min(highlight, commands.length - 1);
        if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
          e.preventDefault();
          setHighlight((i + (e.key === 'ArrowDown' ? 1 : commands.length - 1)) % commands.length);
          return;
        }
        if (e.key === 'Enter' || e.key === 'Tab') {
          e.preventDefault();
          take(commands[i]);
          return;
        }
        if (e.key === 'Escape') {
          e.preventDefault();
          setDismissedFor(snap.text);
          return;
        }
      }
      if (e.key === 'Tab' && e.shiftKey) {
        e.preventDefault();
        controller.nextMode();
        return;
      }
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        submit();
      }
    };

    const attach = useFileDialog(
      'Composer',
      (path) => controller.addAttachment({ id: crypto.randomUUID(), path, name: lastPart(path), type: isImageName(path) ? 'image' : 'file' }),
      () => focus(),
    );

    return (
      <form
        ref={form}
        className="composer"
        data-testid="composer"
        data-busy={busy && !needsSignIn ? 'true' : 'false'}
        onSubmit={submit}
        onClick={(e) => {
          const t = e.target as HTMLElement;
          if (!t.closest('button, input, textarea, [role="listbox"]')) focus();
        }}
      >
        <ChatRefusal worker={worker} />
        {snap.attachments.length > 0 && (
          <AttachmentStrip items={snap.attachments} onRemove={(id) => (controller.removeAttachment(id), focus())} />
        )}
        {pickerOpen && (
          <WorkspaceMentionPicker
            onChoose={chooseMention}
            onClose={() => {
              setPickerOpen(false);
              setTimeout(focus, 0);
            }}
          />
        )}
        {commands.length > 0 && (
          <div className="command-popup" role="listbox" ref={commandPopup}>
            {commands.map((c, i) => (
              <button
                type="button"
                key={c.name}
                role="option"
                aria-selected={i === Math.min(highlight, commands.length - 1)}
                className={i === Math.min(highlight, commands.length - 1) ? 'menu-item selected' : 'menu-item'}
                onClick={() => take(c)}
              >
                <span className="command-name">{c.name}</span>
                <span className="muted">{c.description || 'No description available'}</span>
              </button>
            ))}
          </div>
        )}
        <MentionChips mentions={snap.mentions} onRemove={(id) => (controller.removeMention(id), focus())} />
        <textarea
          ref={box}
          name="message"
          className="composer-input"
          data-testid="composer-input"
          rows={1}
          placeholder={snap.mentions.length > 0 ? '' : 'How can I help you today?'}
          value={snap.text}
          onChange={(e) => {
            const value = e.target.value;
            controller.setText(value);
            setHighlight(0);
            setPickerOpen(value === '@');
          }}
          onKeyDown={onKeyDown}
        />
        {hint && hintAt && (
          <span className="command-hint" data-testid="command-hint" aria-hidden="true" style={{ left: hintAt.left, top: hintAt.top }}>
            | {hint}
          </span>
        )}
        <div className="composer-bar">
          <ChatTools
            controller={controller}
            thinking={snap.thinking}
            mentionOpen={pickerOpen}
            onAttach={() => void attach()}
            onToggleMention={() => setPickerOpen((open) => !open)}
          />
          <div className="composer-controls" data-sign-in={signIn}>
            {needsSignIn ? (
              <SignInWidget worker={worker} snap={snap} state={signIn} setState={setSignIn} />
            ) : failed ? (
              <span className="composer-failed" data-testid="start-failed" role="alert" title={snap.startError}>
                <AlertCircle size={12} />
                <span className="composer-failed-text" data-testid="start-error">
                  {firstLine(snap.startError ?? '')}
                </span>
                <button type="button" className="link-button" data-testid="start-retry" onClick={() => void controller.retryStart()}>
                  <RotateCw size={12} /> Retry
                </button>
              </span>
            ) : busy ? (
              <span className="composer-loading" data-testid="composer-loading">
                <Loader2 size={12} className="spin" /> Loading...
              </span>
            ) : (
              <>
                {!narrow && <ModeSelector controller={controller} snap={snap} onDone={() => setTimeout(focus, 0)} />}
                {!narrow && <ModelSelector worker={worker} snap={snap} />}
                {snap.isStreaming ? (
                  <button
                    type="button"
                    className="send-button stop"
                    data-testid="stop-button"
                    aria-label="Stop"
                    onClick={() => void controller.stopCurrentConversation()}
                  >
                    <Square size={12} />
                  </button>
                ) : (
                  <button type="submit" className="send-button" data-testid="send-button" aria-label="Send" disabled={snap.isLoadingPrompt}>
                    {snap.isLoadingPrompt ? <Loader2 size={14} className="spin" /> : <ArrowUp size={14} />}
                  </button>
                )}
              </>
            )}
          </div>
        </div>
      </form>
    );
  },
), sameComposerProps);
