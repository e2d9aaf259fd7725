// User and assistant messages of the conversation list.
import { memo, useEffect, useRef, useState } from 'react';
import { ChevronDown, ChevronRight, ChevronUp, FileText } from 'lucide-react';
import { useChatController } from './chat-context';
import { frameAccount } from '../../shell/workspace/frame-account';
import { UserAvatar } from '../../shell/workspace/UserAvatar';
import { cleanMessageText } from '../model/text';
import type { AssistantMessageEntry, MessageChunk, UserMessageEntry } from '../model/types';
import { Markdown } from './Markdown';
import { EditMessageForm } from './EditMessageForm';
import { MessageActions } from './MessageActions';
import { useViewFlag } from './view-state';

// Consecutive text chunks joined, thought chunks kept apart, blank chunks dropped.
export function displayChunks(chunks: MessageChunk[]): MessageChunk[] {
  const out: MessageChunk[] = [];
  for (const c of chunks) {
    if (!c.content.trim()) continue;
    const last = out[out.length - 1];
    if (last && last.type === 'text' && c.type === 'text') out[out.length - 1] = { type: 'text', content: last.content + c.content };
    else out.push(c);
  }
  return out;
}

// `id`: the block's own, within its message (its place among the message's chunks).
function Thought({ id, content, last }: { id: string; content: string; last: boolean }) {
  const [open, setOpen] = useViewFlag(id, 'thought', last);
  const wasLast = useRef(last);
  useEffect(() => {
    // The block closes itself once the agent moves on.
    if (wasLast.current && !last) setOpen(false);
    wasLast.current = last;
  }, [last, setOpen]);
  return (
    <div className="thought" data-testid="thought" data-state={last ? 'thinking' : 'thought'}>
      <button className="thought-head" onClick={() => setOpen((o) => !o)} aria-expanded={open}>
        {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />} {last ? 'Thinking' : 'Thought'}
      </button>
      {open && <div className="thought-body">{content}</div>}
    </div>
  );
}

export const AssistantMessage = memo(function AssistantMessage({ entry }: { entry: AssistantMessageEntry }) {
  const chunks = displayChunks(entry.chunks);
  return (
    <div className="message assistant" data-testid="message" data-role="assistant" data-message-id={entry.id}>
      {chunks.map((c, i) =>
        c.type === 'thought' ? (
          <Thought key={i} id={`${entry.id}:${i}`} content={c.content} last={i === chunks.length - 1} />
        ) : (
          <Markdown key={i} text={cleanMessageText(c.content)} />
        ),
      )}
    </div>
  );
});

export const UserMessage = memo(function UserMessage({ entry }: { entry: UserMessageEntry }) {
  const [expanded, setExpanded] = useViewFlag(entry.id, 'expanded', false);
  const [tall, setTall] = useState(false);
  const [showAll, setShowAll] = useViewFlag(entry.id, 'showAll', false);
  const body = useRef<HTMLDivElement>(null);
  // Measured when the text's size changed, after the page's own layout: a read in an effect would
  // lay the list out once more for every message that mounts.
  useEffect(() => {
    const el = body.current;
    const text = el?.firstElementChild;
    if (!el || !text) return;
    const observer = new ResizeObserver(() => setTall(el.scrollHeight > 72));
    observer.observe(text);
    return () => observer.disconnect();
  }, []);
  const attachments = entry.attachments ?? [];
  const shown = showAll ? attachments : attachments.slice(0, 2);
  const controller = useChatController();
  const [editing, setEditing] = useState(false);
  const { user } = frameAccount.useAccount();
  return (
    <div className="message user" data-testid="message" data-role="user" data-message-id={entry.id}>
      <UserAvatar url={user?.avatar_url} className="message-avatar" testId="message-avatar" />
      <div className="message-body">
        {attachments.length > 0 && (
          <div className="message-attachments">
            {shown.map((a) =>
              a.type === 'image' && (a.path.startsWith('data:') || a.path.startsWith('blob:')) ? (
                <img key={a.id} className="attachment-tile" src={a.path} alt={a.name} />
              ) : (
                <span key={a.id} className="attachment-chip" title={a.path}>
                  <FileText size={12} /> {a.name}
                </span>
              ),
            )}
            {attachments.length > 2 &&
              (showAll ? (
                <button className="link-button" aria-label="折叠附件" onClick={() => setShowAll(false)}>
                  折叠
                </button>
              ) : (
                <button className="link-button" aria-label={`展开 ${attachments.length - 2} 个附件`} onClick={() => setShowAll(true)}>
                  +{attachments.length - 2}
                </button>
              ))}
          </div>
        )}
        {/* Clipped to 72 px, its lower edge fading out while more lies below. */}
        <div ref={body} className={expanded ? 'user-text expanded' : tall ? 'user-text clipped' : 'user-text'}>
          <Markdown text={cleanMessageText(entry.content)} />
        </div>
        {editing && controller && <EditMessageForm entry={entry} controller={controller} onClose={() => setEditing(false)} />}
        <div className="message-foot">
          {tall && (
            <button className="message-expand" data-testid="message-expand" aria-expanded={expanded} onClick={() => setExpanded((e) => !e)}>
              {expanded ? <ChevronUp size={12} /> : <ChevronDown size={12} />}
              {expanded ? 'Collapse' : 'Expand'}
            </button>
          )}
          <div className="message-actions">{!editing && <MessageActions entry={entry} controller={controller} onEdit={() => setEditing(true)} />}</div>
        </div>
      </div>
    </div>
  );
});

