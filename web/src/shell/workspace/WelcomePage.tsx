// The welcome page beside the conversation while the window has no project yet.
import { FolderOpen, GitBranch } from 'lucide-react';
import { openProject, openProjectFromDialog } from '../app/ProjectMenu';
import { useRecentStore } from '../stores/recent-store';
import { useWorkspaceStore } from '../stores/workspace-store';
import { frameAccount, greetingName } from './frame-account';
import { useProfileDialog } from './profile-context';

// `leaving`: the page is on its way out (its fade-out runs; it takes no clicks).
export function WelcomePage({ leaving = false }: { leaving?: boolean }) {
  const { user } = frameAccount.useAccount();
  const recentProjects = useRecentStore((s) => s.recentProjects);
  const clear = useRecentStore((s) => s.clearRecentProjects);
  const profile = useProfileDialog();
  const shown = recentProjects.slice().sort((a, b) => b.lastOpened - a.lastOpened).slice(0, 10).slice(0, 5);

  return (
    <section className={leaving ? 'welcome leaving' : 'welcome'} data-testid="welcome-page" data-leaving={leaving ? 'true' : undefined} inert={leaving || undefined}>
      <div className="welcome-inner">
        <div className="logo" aria-label="Quarn">
          Quarn
        </div>
        {user ? (
          <p className="greeting" data-testid="welcome-greeting">
            Hello, {greetingName(user)}.{' '}
            <button className="link-button" onClick={() => frameAccount.openUpgrade?.(user)}>
              Upgrade
            </button>
          </p>
        ) : (
          <p className="greeting" data-testid="welcome-greeting">
            Connect to get started.{' '}
            <button
              className="link-button"
              onClick={() => {
                useWorkspaceStore.getState().activateWorkspace();
                profile.openProfile();
              }}
            >
              Connect
            </button>
          </p>
        )}
        <button className="button primary welcome-open" onClick={() => void openProjectFromDialog().catch(() => {})}>
          <FolderOpen size={16} /> Open Project
        </button>
        <div className="recent">
          <div className="recent-head">
            <span>Recent Projects</span>
            {recentProjects.length > 0 && (
              <button className="link-button" onClick={clear}>
                CLEAR
              </button>
            )}
          </div>
          {shown.length === 0 ? (
            <div className="recent-empty">
              <div>No recent projects</div>
              <div className="muted">Open a folder to get started</div>
            </div>
          ) : (
            <ul className="recent-list" data-testid="recent-list">
              {shown.map((p) => (
                <li key={p.id}>
                  <button className="recent-item" onClick={() => openProject(p.path)} data-path={p.path}>
                    <span className="recent-name">
                      {p.name} {p.isGitRepo && <GitBranch size={12} aria-label="Git repository" />}
                    </span>
                    <span className="recent-path">{p.path}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      </div>
    </section>
  );
}
