// The "Commit" view of the file-tree column: the uncommitted files, a commit message box with a
// generated message, a commit of everything, repository creation when there is none, and the
// branch with its history graph.
import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { Group, Panel, Separator } from 'react-resizable-panels';
import { ChevronDown, GitBranch, Loader2, Sparkles } from 'lucide-react';
import { toast } from 'sonner';
import { appEvents } from '../../shell/app/app-events';
import { HostService } from '../../shell/native/host-service';
import { openInTerminal, paste, revealInFinder, revealLabel, useFileClipboardStore } from '../../panel/filetree/file-ops';
import { gitService } from '../git-service';
import { useGitStore } from '../git-store';
import { useGitStatus } from '../use-git-status';
import { CommitGraph } from './CommitGraph';
import { UncommittedList } from './UncommittedList';
import './git.css';

export const ROUND_REFRESH_DELAY_MS = 500;

const NO_REPO_TEXT =
  "The project currently open doesn't have a Git repository. You can initialize a repository which will enable source control features powered by Git.";

interface MenuState {
  x: number;
  y: number;
}

export function CommitTab({ workspace, workspaceName }: { workspace: string; workspaceName?: string }) {
  const git = useGitStatus(workspace);
  const branch = useGitStore((s) => s.status?.branch);
  const [message, setMessage] = useState('');
  const [committing, setCommitting] = useState(false);
  const [generating, setGenerating] = useState(false);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const clipboardFull = useFileClipboardStore((c) => c.paths.length > 0 && !!c.operation);
  const ready = useRef({ repo: false, available: true });
  ready.current = { repo: git.isGitRepo, available: git.isGitAvailable };

  // The repository queries follow the workspace.
  useEffect(() => {
    const store = useGitStore.getState();
    if (!workspace) {
      store.reset();
      return;
    }
    store.setRepoPath(workspace);
    void store.checkIsRepo(workspace).then((isRepo) => {
      if (isRepo && useGitStore.getState().repoPath === workspace) void useGitStore.getState().refresh();
    });
  }, [workspace]);

  useEffect(
    () =>
      appEvents.on('chat:round-complete', () => {
        if (!ready.current.repo || !ready.current.available) return;
        setTimeout(() => void useGitStore.getState().refresh(), ROUND_REFRESH_DELAY_MS);
      }),
    [],
  );

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener('click', close);
    return () => window.removeEventListener('click', close);
  }, [menu]);

  if (!git.isGitAvailable)
    return (
      <div className="git-commit-tab git-unavailable" data-testid="git-unavailable">
        <div className="git-title">Git is not available</div>
        <div className="git-muted">Git commands are not enabled in this environment</div>
      </div>
    );

  if (!git.isGitRepo)
    return (
      <div className="git-commit-tab git-no-repo" data-testid="git-no-repo">
        <p className="git-muted">{NO_REPO_TEXT}</p>
        <button
          className="button git-init"
          onClick={async () => {
            try {
              await gitService.initRepo(workspace);
              await git.recheckIsGitRepo();
              await useGitStore.getState().checkIsRepo(workspace);
              await useGitStore.getState().refresh();
            } catch (error) {
              console.error('Failed to initialize repository:', error);
            }
          }}
        >
          Initialize Repository
        </button>
      </div>
    );

  const doCommit = async () => {
    if (committing || !message.trim()) return;
    setCommitting(true);
    try {
      await git.commit(message);
      setMessage('');
      await useGitStore.getState().refresh();
    } catch (error) {
      toast.error(`Commit failed: ${error instanceof Error ? error.message : String(error)}`);
    } finally {
      setCommitting(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    // ⌘↵; Ctrl+Enter where there is no Command key.
    if (e.key === 'Enter' && (e.metaKey || (e.ctrlKey && HostService.getOsSync() !== 'macos'))) {
      e.preventDefault();
      void doCommit();
    }
  };

  const generate = () => {
    setGenerating(true);
    try {
      setMessage(git.enhanceMessage(git.uncommittedFiles));
    } catch (error) {
      console.error('Failed to enhance message:', error);
    } finally {
      setGenerating(false);
    }
  };

  const onContextMenu = (e: MouseEvent) => {
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY });
  };

  const name = (workspaceName || workspace.split(/[\\/]/).filter(Boolean).pop() || 'Workspace').toUpperCase();
  const files = git.uncommittedFiles;

  return (
    <div className="git-commit-tab" data-testid="git-commit-tab">
      <div className="git-message">
        <textarea
          value={message}
          placeholder="Commit Change"
          disabled={committing}
          onChange={(e) => setMessage(e.target.value)}
          onKeyDown={onKeyDown}
          data-testid="git-message"
        />
        <button
          className={`git-generate${generating ? ' pulse' : ''}`}
          title="Generate commit message with AI"
          disabled={generating || committing || files.length === 0}
          onClick={generate}
          data-testid="git-generate"
        >
          <Sparkles size={14} />
        </button>
      </div>
      <button
        className="button git-commit-button"
        disabled={committing || !message.trim()}
        onClick={() => void doCommit()}
        data-testid="git-commit"
      >
        {committing && <Loader2 size={14} className="spin" />}
        <span>Commit</span>
        <span className="git-hint">⌘↵</span>
      </button>
      <Group orientation="vertical" className="git-split">
        <Panel id="git-changes-pane" defaultSize="50" minSize="20">
          <div className="git-pane" onContextMenu={onContextMenu}>
            {files.length > 0 ? (
              <>
                <div className="git-pane-header">
                  <ChevronDown size={14} />
                  <span>{name}</span>
                </div>
                <UncommittedList files={files} />
              </>
            ) : (
              !git.isLoading && <div className="git-pane-state">No uncommitted changes</div>
            )}
          </div>
        </Panel>
        <Separator className="git-split-handle" />
        <Panel id="git-log-pane" defaultSize="50" minSize="15">
          <div className="git-pane">
            <div className="git-pane-header" data-testid="git-branch">
              <GitBranch size={14} />
              <span>{branch || 'main'}</span>
            </div>
            <CommitGraph />
          </div>
        </Panel>
      </Group>
      {menu && (
        <div className="git-menu" style={{ left: menu.x, top: menu.y }} role="menu">
          <button role="menuitem" onClick={() => void revealInFinder(workspace).catch(() => {})}>
            {revealLabel()}
          </button>
          <button role="menuitem" onClick={() => void openInTerminal(workspace).catch(() => {})}>
            Open in Terminal
          </button>
          <hr />
          {clipboardFull && (
            <button role="menuitem" onClick={() => void paste(workspace).catch(() => {})}>
              Paste
            </button>
          )}
          <button role="menuitem" onClick={() => void Promise.all([git.refresh(), useGitStore.getState().refresh()])}>
            Refresh
          </button>
        </div>
      )}
    </div>
  );
}
