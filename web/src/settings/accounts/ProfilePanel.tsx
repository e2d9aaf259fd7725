// The profile panel beside the workspace: the two sign-in buttons while signed out, else the
// signed-in user with "Logout".
import { useEffect, useRef, useState } from 'react';
import { Check, Loader2, User, X } from 'lucide-react';
import { login, logout, type AccountKind } from './account-auth';
import { useQuarnAuthStore } from './auth-store';
import { oauthStateService } from './oauth-state';
import { UserAvatar } from '../../shell/workspace/UserAvatar';
import './accounts.css';

const ACCOUNTS: { kind: AccountKind; name: string }[] = [
  { kind: 'korb-auth', name: 'Korb' },
  { kind: 'tessor-auth', name: 'Tessor' },
];

export function ProfilePanel({ onClose }: { onClose: () => void }) {
  const user = useQuarnAuthStore((s) => s.user);
  const [pending, setPending] = useState<AccountKind | null>(null);
  const [done, setDone] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // A user arriving for the pending sign-in: a check mark for 2 s, then the profile.
  useEffect(() => {
    if (!pending || !user) return;
    setDone(true);
    timer.current = setTimeout(() => {
      setPending(null);
      setDone(false);
    }, 2000);
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, [pending, user]);

  const start = async (kind: AccountKind) => {
    setPending(kind);
    try {
      await login(kind);
    } catch (error) {
      console.error('[Profile] Sign-in could not start:', error);
      setPending(null);
    }
  };

  const showSignIn = !user || pending !== null;
  return (
    <aside className="profile-panel" data-testid="profile-panel">
      <div className="profile-panel-header">
        <span>{showSignIn ? 'Sign in' : 'Profile'}</span>
        <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
          <X size={14} />
        </button>
      </div>
      {showSignIn ? (
        <div className="profile-connect">
          <div className="profile-connect-text">
            Connect directly to your
            <br />
            ORV Coding Plan or API key
          </div>
          {ACCOUNTS.map((a) => (
            <button
              type="button"
              key={a.kind}
              className="button profile-connect-button"
              data-testid={`sign-in-${a.kind}`}
              data-pending={pending === a.kind ? 'on' : 'off'}
              disabled={pending !== null}
              onClick={() => void start(a.kind)}
            >
              {pending === a.kind ? done ? <Check size={14} /> : <Loader2 size={14} className="spin" /> : <User size={14} />}
              <span>
                Continue with <b>{a.name}</b>
              </span>
            </button>
          ))}
          {pending && !done && !oauthStateService.hasPending(pending) && (
            <div className="settings-note">The sign-in page has expired; close the panel and start again.</div>
          )}
        </div>
      ) : (
        <div className="profile-card" data-testid="profile-card">
          <div className="profile-row">
            <span>Avatar</span>
            <UserAvatar url={user!.avatar_url} className="profile-avatar" iconSize={28} testId="profile-avatar" />
          </div>
          <div className="profile-row">
            <span>Nickname</span>
            <input className="settings-input" readOnly value={user!.username} data-testid="profile-nickname" />
          </div>
          <div className="profile-row">
            <span>Email</span>
            <span>{user!.email}</span>
          </div>
          <button
            type="button"
            className="button small"
            data-testid="profile-logout"
            onClick={() => void logout(user!.id).catch((e) => console.error('[Profile] Logout failed:', e))}
          >
            Logout
          </button>
        </div>
      )}
    </aside>
  );
}
