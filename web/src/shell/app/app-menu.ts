// The application menu. Only macOS shows an application menu, and this framework builds none, so
// on the systems we run on the service keeps the entries the menu would show and nothing more.
import type { RecentProject } from '../stores/recent-store';

export interface RecentMenuItem {
  title: string;
  path: string;
}

class AppMenuService {
  recentItems: RecentMenuItem[] = [];
  private pending: Promise<void> = Promise.resolve();

  update(): Promise<void> {
    this.pending = Promise.resolve();
    return this.pending;
  }

  async appendRecentFolder(items: RecentMenuItem[]): Promise<void> {
    await this.pending;
    this.recentItems = items;
  }
}

export const appMenuService = new AppMenuService();

export const recentMenuItems = (projects: RecentProject[]): RecentMenuItem[] =>
  projects.slice(0, 10).map((p) => ({ title: p.path, path: p.path }));
