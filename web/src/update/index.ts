// The update flow: its store, its card, and the automatic check of start-up.
import { registerStartupHooks } from '../shell/app/startup-hooks';
import { useUpdaterStore } from './updater-store';

export { UpdateCard } from './UpdateCard';
export { useUpdaterStore } from './updater-store';

export function registerUpdates(): void {
  registerStartupHooks({ initializeAutoCheck: () => useUpdaterStore.getState().initializeAutoCheck() });
}
