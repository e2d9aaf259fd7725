// The bar above the current worker's chat: its agent, the settings entry and "New Chat".
import { useState } from 'react';
import { Plus, Settings } from 'lucide-react';
import type { WorkerRecord } from '../stores/worker-store';
import { useWorkspaceStore } from '../stores/workspace-store';
import { workspaceSlots, type ChatPanelHandle } from './slots';

export async function startNewChat(
  worker: WorkerRecord | undefined,
  handle: ChatPanelHandle | undefined,
  setCreating: (v: boolean) => void,
): Promise<void> {
  await handle?.stopCurrentConversation?.();
  setCreating(true);
  try {
    if (!worker?.agent) {
      console.error('❌ [WorkspaceHeader] No current worker available');
      return;
    }
    if (!handle?.cancelAndCreateSession) {
      console.error('❌ [WorkspaceHeader] ChatPanel cancelAndCreateSession method not available');
      return;
    }
    try {
      await handle.cancelAndCreateSession();
    } catch (error) {
      console.error('❌ [WorkspaceHeader] Failed to create new session:', error);
    }
  } finally {
    setCreating(false);
  }
}

export function ConversationHeader({
  worker,
  handle,
  wide,
  onOpenSettings,
}: {
  worker: WorkerRecord;
  handle: ChatPanelHandle | undefined;
  wide: boolean;
  onOpenSettings?: () => void;
}) {
  const [creating, setCreating] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const run = () => void startNewChat(worker, handle, setCreating);
  const workspace = useWorkspaceStore((s) => s.currentWorkspace);
  return (
    <div className={wide ? 'conversation-header floating' : 'conversation-header'} data-testid="conversation-header">
      <div className="conversation-header-left">
        <span className="agent-name">{worker.agent?.name ?? 'Worker'}</span>
        <button className="icon-button" title="Settings" aria-label="Settings" onClick={onOpenSettings} disabled={!onOpenSettings}>
          <Settings size={14} />
        </button>
      </div>
      <div className="conversation-header-right">
        {workspaceSlots.ChatHistory && <workspaceSlots.ChatHistory workspace={workspace} />}
        <button
          className="button small"
          disabled={creating}
          onClick={() => (worker.status === 'streaming' ? setConfirming(true) : run())}
        >
          <Plus size={12} /> New Chat
        </button>
      </div>
      {confirming && (
        <div className="dialog-backdrop">
          <div className="dialog" role="dialog" aria-label="New Chat Confirmation">
            <h2>New Chat Confirmation</h2>
            <p>Content generation is in progress. Stop it and start a new chat?</p>
            <div className="dialog-buttons">
              <button className="button" onClick={() => setConfirming(false)}>
                Cancel
              </button>
              <button
                className="button primary"
                onClick={() => {
                  setConfirming(false);
                  run();
                }}
              >
                Stop and Start New
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
