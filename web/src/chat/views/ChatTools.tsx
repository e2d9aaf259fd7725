// The tool row of a prompt form (the chat composer's and a sent message's edit form): attach a
// file, reference project files and MCP servers, the thinking level; and the chips of the
// worker's mentions. Both forms act on the worker's own mentions and thinking level.
import { AtSign, Brain, Paperclip, X } from 'lucide-react';
import { listWorkspaceFolder } from '../../panel/filetree/file-index';
import { startupHooks } from '../../shell/app/startup-hooks';
import { useWorkspaceStore } from '../../shell/stores/workspace-store';
import { ThinkingLevel, type MentionItem } from '../composer/prompt-blocks';
import type { ChatController } from '../session/chat-controller';
import { MentionPicker } from './MentionPicker';

// Focuses a prompt form's text box with the caret at the end.
export function focusAtEnd(el: HTMLTextAreaElement | null): void {
  if (!el) return;
  el.focus();
  el.setSelectionRange(el.value.length, el.value.length);
}

// The mention picker over the window's workspace and the MCP store's servers.
export function WorkspaceMentionPicker({ onChoose, onClose }: { onChoose: (m: MentionItem) => void; onClose: () => void }) {
  const workspace = useWorkspaceStore((s) => s.currentWorkspace);
  return (
    <MentionPicker
      workspace={workspace}
      watchMcpServers={startupHooks.watchMentionMcpServers}
      listDirectory={listWorkspaceFolder}
      onChoose={onChoose}
      onClose={onClose}
    />
  );
}

export function ChatTools({
  controller,
  thinking,
  mentionOpen,
  onAttach,
  onToggleMention,
}: {
  controller: ChatController;
  thinking: ThinkingLevel;
  mentionOpen: boolean;
  onAttach: () => void;
  onToggleMention: () => void;
}) {
  const high = thinking === ThinkingLevel.High;
  return (
    <div className="composer-tools" data-testid="chat-tools">
      <button type="button" className="icon-button" title="Attach files" aria-label="Attach files" onClick={onAttach}>
        <Paperclip size={14} />
      </button>
      <button
        type="button"
        className={mentionOpen ? 'icon-button active' : 'icon-button'}
        title="Reference project files & resources"
        aria-label="Reference project files & resources"
        data-testid="mention-button"
        onClick={onToggleMention}
      >
        <AtSign size={14} />
      </button>
      <button
        type="button"
        className={high ? 'icon-button active' : 'icon-button'}
        title="Thinking"
        aria-label="Thinking"
        aria-pressed={high}
        onClick={() => controller.setThinking(high ? ThinkingLevel.None : ThinkingLevel.High)}
      >
        <Brain size={14} />
      </button>
    </div>
  );
}

// Every mention but the command hints, as a chip with a remove mark.
export function MentionChips({ mentions, onRemove }: { mentions: readonly MentionItem[]; onRemove: (id: string) => void }) {
  const shown = mentions.filter((m) => m.type !== 'command');
  if (shown.length === 0) return null;
  return (
    <div className="mention-strip">
      {shown.map((m) => (
        <span key={m.id} className="mention-chip" data-testid="mention-chip" data-mention-id={m.id} data-mention-type={m.type} title={m.path ?? m.label}>
          {m.label}
          <button type="button" className="link-button" aria-label="Remove" onClick={() => onRemove(m.id)}>
            <X size={10} />
          </button>
        </span>
      ))}
    </div>
  );
}
