// The signed-in user as the frame shows it (the welcome page's greeting, the strip's profile
// button), and the frame's notice that a worker is gone. The accounts area supplies the user and
// the upgrade page; areas that hold per-worker state drop it through `onWorkerRemoved`.

export interface FrameUser {
  username?: string;
  email?: string;
  avatar_url?: string;
  provider?: string;
}

export interface FrameAccount {
  user: FrameUser | null;
  // The account services are still being asked who is signed in.
  loading: boolean;
}

export const frameAccount: {
  useAccount: () => FrameAccount;
  // Opens the subscription page of the user's account provider in the browser.
  openUpgrade?: (user: FrameUser) => void;
} = {
  useAccount: () => ({ user: null, loading: false }),
};

export function greetingName(user: FrameUser): string {
  return user.username || (user.email ? user.email.split('@')[0] : '') || 'User';
}

// Called before a worker leaves the store.
const workerRemovalListeners = new Set<(workerId: string) => void>();

export function onWorkerRemoved(fn: (workerId: string) => void): () => void {
  workerRemovalListeners.add(fn);
  return () => workerRemovalListeners.delete(fn);
}

export function notifyWorkerRemoved(workerId: string): void {
  workerRemovalListeners.forEach((fn) => fn(workerId));
}
