// The left strip: one round button per worker, a "+" menu of the built-in agents and the profile
// button. Workers reorder by dragging; added workers can be deleted from their context menu.
import { useEffect, useRef, useState, type DragEvent } from 'react';
import { Plus, User } from 'lucide-react';
import { invoke } from '../native/bridge';
import { QuarnAgents, type AgentDescriptor } from '../agents/agents';
import { useGlobalStore } from '../stores/global-store';
import { useWorkerStore, type WorkerRecord } from '../stores/worker-store';
import { AgentMark } from './AgentMark';
import { addWorkerFor } from './built-in-workers';
import { frameAccount, notifyWorkerRemoved } from './frame-account';
import { useProfileDialog } from './profile-context';
import { UserAvatar } from './UserAvatar';

// The strip's last button: a plain placeholder while the account services are still asked and
// nobody is signed in yet; then the user's avatar, or a person icon when nobody is signed in.
function ProfileButton() {
  const profile = useProfileDialog();
  const { user, loading } = frameAccount.useAccount();
  if (loading && !user) return <div className="worker-button profile placeholder" data-testid="profile-placeholder" aria-hidden />;
  return (
    <button
      className={profile.isOpen ? 'worker-button profile current' : 'worker-button profile'}
      aria-label="Profile"
      title="Profile"
      data-testid="profile-button"
      onClick={profile.openProfile}
    >
      {user ? <UserAvatar url={user.avatar_url} className="profile-avatar" /> : <User size={16} />}
    </button>
  );
}

export async function deleteWorkerAndSession(worker: WorkerRecord): Promise<void> {
  const before = useWorkerStore.getState().workers;
  const instanceId = worker.session?.instanceId;
  if (instanceId) {
    try {
      await invoke('service_destroy_instance', { agentInstanceId: instanceId });
    } catch (error) {
      console.error('❌ [WorkerManager] Failed to destroy agent instance:', error);
    }
  }
  notifyWorkerRemoved(worker.id);
  const store = useWorkerStore.getState();
  store.deleteWorker(worker);
  if (before.length > 0) store.setCurrentWorkerId(before[0].id);
}

function DeleteDialog({ onCancel, onConfirm }: { onCancel: () => void; onConfirm: () => void }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Enter') onConfirm();
      if (e.key === 'Escape') onCancel();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onCancel, onConfirm]);
  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog" aria-label="Delete this worker?">
        <h2>Delete this worker?</h2>
        <p>Deleting the CLI will erase previous records and immediately stop any running tasks.</p>
        <div className="dialog-buttons">
          <button className="button" onClick={onCancel}>
            Cancel <span className="hint">(esc)</span>
          </button>
          <button className="button primary" onClick={onConfirm}>
            Continue <span className="hint">↩︎</span>
          </button>
        </div>
      </div>
    </div>
  );
}

function AddWorkerMenu({ onClose }: { onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onDown = (e: MouseEvent) => ref.current && !ref.current.contains(e.target as Node) && onClose();
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [onClose]);
  const choose = (agent: AgentDescriptor) => {
    if (agent.disabled) return;
    addWorkerFor(agent);
    onClose();
  };
  return (
    <div className="strip-menu" role="menu" ref={ref}>
      {QuarnAgents.map((agent) => (
        <button
          key={agent.id}
          className={agent.disabled ? 'menu-item disabled' : 'menu-item'}
          role="menuitem"
          disabled={agent.disabled}
          onClick={() => choose(agent)}
        >
          <AgentMark agentId={agent.id} /> {agent.name}
        </button>
      ))}
    </div>
  );
}

export function WorkerStrip() {
  const workers = useWorkerStore((s) => s.workers);
  const currentWorkerId = useWorkerStore((s) => s.currentWorkerId);
  const profile = useProfileDialog();
  const [menuOpen, setMenuOpen] = useState(false);
  const [contextFor, setContextFor] = useState<WorkerRecord | null>(null);
  const [confirming, setConfirming] = useState<WorkerRecord | null>(null);
  const dragged = useRef<string | null>(null);

  const select = (worker: WorkerRecord) => {
    if (worker.agent.disabled) return;
    profile.closeProfile();
    useWorkerStore.getState().setCurrentWorkerId(worker.id);
    if (useGlobalStore.getState().isConversationCollapsed) useGlobalStore.getState().setIsConversationCollapsed(false);
  };

  const onDrop = (target: WorkerRecord) => (e: DragEvent) => {
    e.preventDefault();
    const from = dragged.current;
    dragged.current = null;
    if (!from || from === target.id) return;
    const list = useWorkerStore.getState().workers.slice();
    const i = list.findIndex((w) => w.id === from);
    const j = list.findIndex((w) => w.id === target.id);
    if (i < 0 || j < 0) return;
    const [moved] = list.splice(i, 1);
    list.splice(j, 0, moved);
    useWorkerStore.getState().setWorkers(list);
  };

  return (
    <nav className="worker-strip" aria-label="Workers" data-testid="worker-strip">
      {workers.map((worker) => {
        const current = worker.id === currentWorkerId && !profile.isOpen;
        const busy = worker.status === 'pending' || worker.status === 'streaming';
        return (
          <div key={worker.id} className="worker-slot">
            <button
              className={[
                'worker-button',
                current ? 'current' : '',
                worker.agent.disabled ? 'disabled' : '',
                busy ? 'busy' : '',
              ].join(' ')}
              data-worker-id={worker.id}
              data-testid="agent-option"
              data-agent-id={worker.agent.id}
              data-busy={busy ? 'true' : undefined}
              draggable
              onDragStart={() => (dragged.current = worker.id)}
              onDragOver={(e) => e.preventDefault()}
              onDrop={onDrop(worker)}
              onClick={() => select(worker)}
              onContextMenu={(e) => {
                e.preventDefault();
                if (worker.removable) setContextFor(worker);
              }}
              aria-current={current}
              aria-label={worker.agent.name}
            >
              <AgentMark agentId={worker.agent.id} />
              {/* A busy worker's ring turns around its mark; the button and the mark stay still. */}
              {busy && <span className="worker-ring" data-testid="worker-busy-ring" aria-hidden="true" />}
            </button>
            <span className="tooltip">{worker.agent.name}</span>
            {contextFor?.id === worker.id && (
              <div className="strip-menu" role="menu" onMouseLeave={() => setContextFor(null)}>
                <button
                  className="menu-item"
                  role="menuitem"
                  onClick={() => {
                    setContextFor(null);
                    setConfirming(worker);
                  }}
                >
                  Delete this worker
                </button>
              </div>
            )}
          </div>
        );
      })}
      <div className="worker-slot">
        <button className="worker-button add" aria-label="Add worker" onClick={() => setMenuOpen((o) => !o)}>
          <Plus size={16} />
        </button>
        {menuOpen && <AddWorkerMenu onClose={() => setMenuOpen(false)} />}
      </div>
      <div className="strip-fill" />
      <div className="worker-slot">
        <ProfileButton />
      </div>
      {confirming && (
        <DeleteDialog
          onCancel={() => setConfirming(null)}
          onConfirm={() => {
            const w = confirming;
            setConfirming(null);
            void deleteWorkerAndSession(w);
          }}
        />
      )}
    </nav>
  );
}
