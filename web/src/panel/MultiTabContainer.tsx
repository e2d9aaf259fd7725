// The preview side: the file-tree column beside the tab strip, and every open tab's view (all stay
// mounted; only the active one is visible).
import { lazy, Suspense, useCallback, useLayoutEffect, useRef, useState } from 'react';
import { FileDiff, FolderTree, Globe, SquareTerminal, X } from 'lucide-react';
import { useGlobalStore } from '../shell/stores/global-store';
import { useWorkspaceStore } from '../shell/stores/workspace-store';
import { tabViewFor } from './registry';
import { coalesceString, TabType, tabLabel, type PanelTab } from './tabs/tab-model';
import { getFileIcon } from './icons/file-icons';
import { usePanelTabs } from './tabs/tab-store';
import { FileTreePanel } from './filetree/FileTreePanel';
import { TerminalOutputViewer } from './terminal/TerminalOutputViewer';
import { BrowserTab } from './browser/BrowserTab';
import { File as FileGlyph } from 'lucide-react';
import './panel.css';

// Code views (highlighting, diffs) and terminals load with their first tab, not with the page.
const FilePreview = lazy(() => import('./preview/FilePreview').then((m) => ({ default: m.FilePreview })));
const PtyTerminal = lazy(() => import('./terminal/PtyTerminal').then((m) => ({ default: m.PtyTerminal })));

function TabIcon({ tab }: { tab: PanelTab }) {
  // The favicon that failed to load: the generic web glyph stands in for it.
  const [broken, setBroken] = useState<string | null>(null);
  if (tab.type === TabType.TERMINAL || tab.type === TabType.TERMINAL_OUTPUT) return <SquareTerminal size={14} />;
  if (tab.type === TabType.MULTI_DIFF) return <FileDiff size={14} />;
  if (tab.type === TabType.BROWSER)
    return tab.icon && broken !== tab.icon ? (
      <img src={tab.icon} width={14} height={14} alt="" data-testid="tab-favicon" onError={() => setBroken(tab.icon ?? null)} />
    ) : (
      <Globe size={14} data-testid="tab-web-glyph" />
    );
  const raw = tab.toolCall?.rawInput ?? {};
  const path = coalesceString(raw.abs_path, raw.path, tab.toolCall?.filePath);
  return path ? getFileIcon(path) : <FileGlyph size={16} />;
}

function maskOf(el: HTMLElement | null): string | undefined {
  if (!el || el.scrollWidth <= el.clientWidth) return undefined;
  const atLeft = el.scrollLeft <= 1;
  const atRight = el.scrollWidth - el.clientWidth - el.scrollLeft < 1;
  const left = atLeft ? 'black 0px' : 'transparent 12px, black 36px';
  const right = atRight ? 'black 100%' : 'black calc(100% - 24px), transparent 100%';
  return `linear-gradient(to right, ${left}, ${right})`;
}

export function MultiTabPanel() {
  const tabs = usePanelTabs((s) => s.tabs);
  const activeTabId = usePanelTabs((s) => s.activeTabId);
  const fileTreeOpen = usePanelTabs((s) => s.fileTreeOpen);
  const workspace = useWorkspaceStore((s) => s.currentWorkspace);
  const strip = useRef<HTMLDivElement>(null);
  const [mask, setMask] = useState<string | undefined>();
  const [highlight, setHighlight] = useState<{ left: number; width: number } | null>(null);

  // Again whenever a tab changes: a new label moves and resizes the tabs after it. Measured on the
  // next frame, once the change is laid out for its paint: read in the commit, the strip's sizes
  // would lay out the whole page there, the tab's new view with it.
  useLayoutEffect(() => {
    const frame = requestAnimationFrame(() => {
      const el = strip.current;
      setMask(maskOf(el));
      const active = el?.querySelector<HTMLElement>('[data-active=true]');
      if (el && active) {
        // The highlight lies in the strip's scrolled content, as the tab does.
        setHighlight({ left: active.offsetLeft, width: active.offsetWidth });
        const r = active.getBoundingClientRect();
        const box = el.getBoundingClientRect();
        if (r.left < box.left || r.right > box.right) active.scrollIntoView?.({ behavior: 'smooth', inline: 'center', block: 'nearest' });
      } else setHighlight(null);
    });
    return () => cancelAnimationFrame(frame);
  }, [tabs, activeTabId]);

  // The mask and the highlight again after the strip scrolled or changed its size (the panel was
  // resized): the active tab's offset and the strip's overflow changed with it.
  const remeasure = useCallback(() => {
    const el = strip.current;
    setMask(maskOf(el));
    const active = el?.querySelector<HTMLElement>('[data-active=true]');
    if (el && active) setHighlight({ left: active.offsetLeft, width: active.offsetWidth });
  }, []);
  const onScroll = remeasure;

  useLayoutEffect(() => {
    const el = strip.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => remeasure());
    observer.observe(el);
    return () => observer.disconnect();
  }, [remeasure]);

  return (
    <div className="multi-tab-panel" data-testid="multi-tab-panel">
      <div className="tab-strip-row">
        {!fileTreeOpen && (
          <button className="icon-button" title="Show File Tree" aria-label="Show File Tree" onClick={() => usePanelTabs.getState().toggleFileTree()}>
            <FolderTree size={14} />
          </button>
        )}
        <div className="tab-strip" ref={strip} onScroll={onScroll} style={mask ? { maskImage: mask, WebkitMaskImage: mask } : undefined} role="tablist">
          {tabs.map((t) => {
            const { label, diffBadge, tooltip } = tabLabel(t, workspace);
            const active = t.id === activeTabId;
            return (
              <div key={t.id} className={`panel-tab ${active ? 'active' : ''}`} data-active={active} data-testid="panel-tab" data-tab-id={t.id} data-tab-type={t.type} title={tooltip}>
                <button role="tab" aria-selected={active} className="panel-tab-main" onClick={() => usePanelTabs.getState().switchTab(t.id)}>
                  <TabIcon tab={t} />
                  <span className={t.deleted ? 'panel-tab-label deleted' : 'panel-tab-label'}>{label}</span>
                  {diffBadge && <span className="diff-badge">DIFF</span>}
                </button>
                <button className="panel-tab-close" aria-label="Close tab" onClick={() => usePanelTabs.getState().closeTabFromStrip(t.id)}>
                  <X size={12} />
                </button>
              </div>
            );
          })}
          {highlight && <span className="tab-highlight" style={{ transform: `translateX(${highlight.left}px)`, width: highlight.width }} />}
        </div>
      </div>
      <div className="tab-content">
        {tabs.length === 0 && (
          <div className="tab-empty" data-testid="tab-empty">
            <div className="app-mark-large" aria-hidden />
            <div>No tabs open</div>
            <div className="muted">Preview a file or run terminal to get started</div>
          </div>
        )}
        {tabs.map((t) => (
          <div key={t.id} className="tab-view" hidden={t.id !== activeTabId} data-testid="tab-view" data-tab-id={t.id}>
            <TabView tab={t} active={t.id === activeTabId} />
          </div>
        ))}
      </div>
    </div>
  );
}

function TabView({ tab, active }: { tab: PanelTab; active: boolean }) {
  const Registered = tabViewFor(tab.type);
  if (Registered) return <Registered tab={tab} active={active} />;
  switch (tab.type) {
    case TabType.FILE:
      return tab.toolCall ? (
        <Suspense fallback={null}>
          <FilePreview toolCall={tab.toolCall} refreshKey={tab.refreshKey} />
        </Suspense>
      ) : null;
    case TabType.TERMINAL:
      return tab.terminalId ? (
        <Suspense fallback={null}>
          <PtyTerminal terminalId={tab.terminalId} command={tab.command} active={active} />
        </Suspense>
      ) : null;
    case TabType.TERMINAL_OUTPUT:
      return tab.terminalId ? <TerminalOutputViewer terminalId={tab.terminalId} command={tab.command} /> : null;
    case TabType.BROWSER:
      return <BrowserTab initialUrl={tab.url} onTitleChange={(title) => {
        const current = usePanelTabs.getState().getTabById(tab.id);
        if (current && current.title !== title) usePanelTabs.getState().updateTab({ ...current, title });
      }} />;
    default:
      return null;
  }
}

export function MultiTabContainer() {
  const collapsed = useGlobalStore((s) => s.isSidebarCollapsed);
  const fileTreeOpen = usePanelTabs((s) => s.fileTreeOpen);
  // Nothing shows while the panel is collapsed, but every tab's view stays mounted.
  return (
    <div className="multi-tab-container" data-testid="multi-tab-container" hidden={collapsed}>
      {fileTreeOpen && <FileTreePanel />}
      <MultiTabPanel />
    </div>
  );
}
