// Bookkeeping of the file watchers this page started: a session enters the active set only after
// the native start succeeded, and leaves it on stop even when the native stop failed.
import { invoke } from './bridge';

const shortId = (sessionId: string) => sessionId.slice(-8);

class WatcherSet {
  readonly activeWatchers = new Set<string>();

  constructor(
    private readonly startCommand: string,
    private readonly stopCommand: string,
  ) {}

  async startWatching(sessionId: string, workspacePath: string): Promise<void> {
    if (this.activeWatchers.has(sessionId)) {
      console.warn('[FileWatcher] ⚠️ Already watching session, stopping first:', shortId(sessionId));
      await this.stopWatching(sessionId);
    }
    try {
      await invoke(this.startCommand, { sessionId, workspacePath });
      this.activeWatchers.add(sessionId);
    } catch (error) {
      console.error('[FileWatcher] ❌ Failed to start file watcher:', shortId(sessionId), error);
      throw error;
    }
  }

  async stopWatching(sessionId: string): Promise<void> {
    if (!this.activeWatchers.has(sessionId)) {
      console.warn('[FileWatcher] ⚠️ Watcher not active for session:', shortId(sessionId));
      return;
    }
    try {
      await invoke(this.stopCommand, { sessionId });
    } catch (error) {
      console.error('[FileWatcher] ❌ Failed to stop file watcher:', shortId(sessionId), error);
    } finally {
      this.activeWatchers.delete(sessionId);
    }
  }

  async cleanup(): Promise<void> {
    await Promise.all(
      [...this.activeWatchers].map((id) =>
        this.stopWatching(id).catch((error) =>
          console.error('[FileWatcher] ❌ Error during cleanup for session:', shortId(id), error),
        ),
      ),
    );
  }
}

export class FileWatcherService extends WatcherSet {
  constructor() {
    super('start_file_watcher', 'stop_file_watcher');
    if (typeof window !== 'undefined') {
      window.addEventListener('beforeunload', () => {
        this.cleanup().catch((error) => console.error('[FileWatcher] ❌ Error during window unload cleanup:', error));
      });
    }
  }
}

export const fileWatcherService = new FileWatcherService();

// The agent-driven watcher; chat sessions start theirs with start_file_watchers, so this set
// normally stays empty.
export const acpFileWatcherService = new WatcherSet('start_acp_file_watcher', 'stop_acp_file_watcher');
