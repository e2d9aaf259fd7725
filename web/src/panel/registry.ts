// What other areas plug into the preview panel, registered once at start-up:
//
// - a tab view per tab kind: `registerTabView('multi-diff', MyView)`; the view gets the tab record
//   and whether it is the shown tab. Every tab's view stays mounted while the tab is open.
// - a section of the file-tree column beside "Files": `registerFileTreeSection({ id: 'commit',
//   label: 'Commit', Component })`; the column's switch lists the sections in registration order and
//   the file-tree store's `panelActiveTab` holds the id of the one shown.
import type { ComponentType } from 'react';
import type { PanelTab, TabType } from './tabs/tab-model';

export interface TabViewProps {
  tab: PanelTab;
  active: boolean;
}

export interface FileTreeSection {
  id: string;
  label: string;
  Component: ComponentType;
}

const views = new Map<string, ComponentType<TabViewProps>>();
const sections: FileTreeSection[] = [];

export function registerTabView(type: TabType | string, view: ComponentType<TabViewProps>): void {
  views.set(type, view);
}

export function tabViewFor(type: string): ComponentType<TabViewProps> | undefined {
  return views.get(type);
}

export function registerFileTreeSection(section: FileTreeSection): void {
  const at = sections.findIndex((s) => s.id === section.id);
  if (at >= 0) sections[at] = section;
  else sections.push(section);
}

export function fileTreeSections(): readonly FileTreeSection[] {
  return sections;
}
