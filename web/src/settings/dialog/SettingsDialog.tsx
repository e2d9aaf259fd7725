// The settings dialog: a modal of 80% of the view height with the current worker's agent name
// and the tab list on the left and the chosen page on the right under its header (title, an
// optional description, an optional back arrow for a page's sub-view, and a separator).
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from 'react';
import { ArrowLeft, Loader2, X } from 'lucide-react';
import { useWorkerStore } from '../../shell/stores/worker-store';
import {
  findSettingsPage,
  settingsDialogHooks,
  settingsPagesFor,
  settingsPagesVersion,
  subscribeSettingsPages,
} from './registry';
import { useSettingsDialogStore } from './settings-dialog-store';
import './settings.css';

export interface SettingsHeader {
  title?: string;
  description?: string;
  hideSeparator?: boolean;
  // Present while the page shows a sub-view; the arrow calls it to return to the page's list.
  onBack?: () => void;
}

interface SettingsDialogContextValue {
  isOpen: boolean;
  tab: string;
  openSettings: (tab?: string) => void;
  closeSettings: () => void;
}

const SettingsDialogContext = createContext<SettingsDialogContextValue | null>(null);
const HeaderContext = createContext<((header: SettingsHeader | null) => void) | null>(null);

export function useSettingsDialog(): SettingsDialogContextValue {
  const ctx = useContext(SettingsDialogContext);
  if (!ctx) throw new Error('useSettingsDialog must be used within a SettingsDialogProvider');
  return ctx;
}

// A page sets the dialog's header for its current view; the header falls back to the page's
// title when the page sets none.
export function useSettingsHeader(header: SettingsHeader): void {
  const set = useContext(HeaderContext);
  if (!set) throw new Error('useSettingsDialog must be used within a SettingsDialogProvider');
  const back = useRef(header.onBack);
  back.current = header.onBack;
  const hasBack = header.onBack !== undefined;
  useLayoutEffect(() => {
    set({
      title: header.title,
      description: header.description,
      hideSeparator: header.hideSeparator,
      onBack: hasBack ? () => back.current?.() : undefined,
    });
  }, [set, header.title, header.description, header.hideSeparator, hasBack]);
  useLayoutEffect(() => () => set(null), [set]);
}

// Opens the dialog at `tab` when its child is clicked.
export function OpenSettings({ tab, children }: { tab?: string; children: ReactNode }) {
  const { openSettings } = useSettingsDialog();
  return (
    <span className="open-settings" onClick={() => openSettings(tab)}>
      {children}
    </span>
  );
}

export function SettingsDialogProvider({ children }: { children?: ReactNode }) {
  const isOpen = useSettingsDialogStore((s) => s.open);
  const tab = useSettingsDialogStore((s) => s.tab);
  const openSettings = useSettingsDialogStore((s) => s.openSettings);
  const closeSettings = useSettingsDialogStore((s) => s.closeSettings);
  const value = useMemo(() => ({ isOpen, tab, openSettings, closeSettings }), [isOpen, tab, openSettings, closeSettings]);
  return (
    <SettingsDialogContext.Provider value={value}>
      {children}
      {isOpen && <SettingsDialog />}
    </SettingsDialogContext.Provider>
  );
}

const noLoading = () => false;

function SettingsDialog() {
  const { tab, closeSettings } = useSettingsDialog();
  const setTab = useSettingsDialogStore((s) => s.setTab);
  const worker = useWorkerStore((s) => s.workers.find((w) => w.id === s.currentWorkerId));
  useSyncExternalStore(subscribeSettingsPages, settingsPagesVersion);
  const useLoading = settingsDialogHooks.useLoading ?? noLoading;
  const loading = useLoading();
  const pages = settingsPagesFor(worker);
  const page = findSettingsPage(pages, tab) ?? pages[0];
  const [header, setHeader] = useState<SettingsHeader | null>(null);
  const setHeaderStable = useCallback((h: SettingsHeader | null) => setHeader(h), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented) closeSettings();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [closeSettings]);

  const Page = page?.component;
  const title = header?.title ?? page?.title;
  return (
    <div className="dialog-backdrop settings-backdrop" onMouseDown={(e) => e.target === e.currentTarget && closeSettings()}>
      <div className="settings-dialog" role="dialog" aria-label="Settings" data-testid="settings-dialog">
        <nav className="settings-nav">
          <button type="button" className="icon-button" aria-label="Close" title="Close" onClick={closeSettings}>
            <X size={16} />
          </button>
          <div className="settings-agent-name">{worker?.agent?.name ?? 'Settings'}</div>
          {loading ? (
            <div className="settings-loading" data-testid="settings-loading">
              <Loader2 size={16} className="spin" />
            </div>
          ) : (
            <ul className="settings-tabs" role="tablist">
              {pages.map((p) => (
                <li key={p.id}>
                  <button
                    type="button"
                    role="tab"
                    aria-selected={p.id === page?.id}
                    className={p.id === page?.id ? 'settings-tab active' : 'settings-tab'}
                    data-testid={`settings-tab-${p.id}`}
                    onClick={() => setTab(p.id)}
                  >
                    {p.title}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </nav>
        <section className="settings-content">
          {!loading && Page && (
            <HeaderContext.Provider value={setHeaderStable}>
              <header className={header?.hideSeparator ? 'settings-header' : 'settings-header separated'}>
                <div className="settings-title-row">
                  {header?.onBack && (
                    <button type="button" className="icon-button" aria-label="Back" onClick={header.onBack}>
                      <ArrowLeft size={16} />
                    </button>
                  )}
                  <h2 data-testid="settings-title">{title}</h2>
                </div>
                {header?.description && <p className="settings-description">{header.description}</p>}
              </header>
              <div className="settings-page" data-testid={`settings-page-${page.id}`}>
                <Page key={page.id} worker={worker} />
              </div>
            </HeaderContext.Provider>
          )}
        </section>
      </div>
    </div>
  );
}
