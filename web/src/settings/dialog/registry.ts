// The pages of the settings dialog. Each area registers its page once at start-up; the dialog
// lists the pages whose `shown` accepts the current worker, by `order`. A page is opened by its
// `id` or its `title`.
import type { ComponentType } from 'react';
import type { WorkerRecord } from '../../shell/stores/worker-store';

export interface SettingsPageProps {
  worker: WorkerRecord | undefined;
}

export interface SettingsPage {
  id: string;
  title: string;
  order: number;
  component: ComponentType<SettingsPageProps>;
  // Whether the page is listed for this worker; listed always when absent.
  shown?: (worker: WorkerRecord | undefined) => boolean;
}

const pages = new Map<string, SettingsPage>();
const listeners = new Set<() => void>();
let version = 0;

// Registers (or replaces) a page; the returned function removes it again.
export function registerSettingsPage(page: SettingsPage): () => void {
  pages.set(page.id, page);
  version++;
  listeners.forEach((l) => l());
  return () => {
    if (pages.get(page.id) !== page) return;
    pages.delete(page.id);
    version++;
    listeners.forEach((l) => l());
  };
}

export function settingsPagesFor(worker: WorkerRecord | undefined): SettingsPage[] {
  return [...pages.values()]
    .filter((p) => !p.shown || p.shown(worker))
    .sort((a, b) => a.order - b.order || a.title.localeCompare(b.title));
}

// The page a tab name stands for: its id or its title.
export function findSettingsPage(pagesShown: SettingsPage[], tab: string | undefined): SettingsPage | undefined {
  if (!tab) return undefined;
  return pagesShown.find((p) => p.id === tab || p.title === tab);
}

export function subscribeSettingsPages(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export const settingsPagesVersion = () => version;

// Whether the dialog shows a spinner instead of its pages (an area's settings still loading).
// An area that needs it sets this hook once at start-up; it must be a React hook.
export const settingsDialogHooks: { useLoading?: () => boolean } = {};
