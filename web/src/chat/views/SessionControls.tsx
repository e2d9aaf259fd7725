// The right side of the composer bar: the mode and model selectors, or the sign-in widget when the
// agent cannot be used yet.
import { useEffect, useRef, useState } from 'react';
import { ChevronDown } from 'lucide-react';
import { invoke } from '../../shell/native/bridge';
import { HostService } from '../../shell/native/host-service';
import { AgentService } from '../../shell/native/agent-service';
import { useAgentStore } from '../../shell/stores/agent-store';
import { useWorkerStore, type WorkerRecord } from '../../shell/stores/worker-store';
import type { ModelEntry, ProviderConfig } from '../../shell/agents/providers';
import { updateDefaultProvider } from '../../settings/providers/provider-store';
import { DEFAULT_RID } from '../../settings/providers/provider-list';
import { firstChoice, offeredGroups } from '../../settings/providers/model-choice';
import type { ChatController, ChatSnapshot } from '../session/chat-controller';
import { watchCredentialFolders } from '../../settings/accounts/credential-watch';
import { loginCommand } from '../../settings/accounts/login-command';
import { newTerminalTab, usePanelTabs } from '../../panel';
import { openSettings } from '../../settings/dialog/settings-dialog-store';
import { usePopupSide } from './popup-side';

export type SignInState = 'unauthorized' | 'authorizing' | 'authorized';

const CREDENTIALS: Record<string, { file: string; field: string; equals?: string }[]> = {
  'claude-code': [{ file: '.claude/settings.json', field: 'user.status', equals: 'authenticated' }],
  'gemini-cli': [{ file: '.gemini/oauth_creds.json', field: 'access_token' }],
  codex: [
    { file: '.codex/auth.json', field: 'tokens.access_token' },
    { file: '.codex/auth.json', field: 'OPENAI_API_KEY' },
  ],
};

// Whether the agent's own credential files say it is signed in.
export async function evaluateSignIn(agentId: string, home: string, read: (path: string) => Promise<string>): Promise<SignInState> {
  for (const row of CREDENTIALS[agentId] ?? []) {
    try {
      const json = JSON.parse(await read(`${home}/${row.file}`)) as Record<string, unknown>;
      let value: unknown = json;
      for (const key of row.field.split('.')) value = (value as Record<string, unknown> | undefined)?.[key];
      if (row.equals ? value === row.equals : typeof value === 'string' && value !== '') return 'authorized';
    } catch {
      // missing or unreadable: this row is not satisfied
    }
  }
  return 'unauthorized';
}

export function useSignInState(agentId: string | undefined): [SignInState, React.Dispatch<React.SetStateAction<SignInState>>] {
  const [state, setState] = useState<SignInState>('unauthorized');
  useEffect(() => {
    if (!agentId) return;
    let live = true;
    let stop: (() => void) | null = null;
    const evaluate = async (home: string) => {
      try {
        const result = await evaluateSignIn(agentId, home, (p) => HostService.readFileContent(p));
        if (live) setState((old) => (result === 'unauthorized' && old === 'authorizing' ? old : result));
      } catch (error) {
        console.warn('[SignIn] Failed to read the credential files:', error);
      }
    };
    void (async () => {
      try {
        const home = await HostService.getHomeDir();
        await evaluate(home);
        // The credential folders are watched, so a sign-in made elsewhere shows up here.
        const unwatch = await watchCredentialFolders(agentId, home, () => void evaluate(home));
        if (live) stop = unwatch;
        else unwatch();
      } catch (error) {
        console.warn('[SignIn] Failed to read the credential files:', error);
      }
    })();
    return () => {
      live = false;
      stop?.();
    };
  }, [agentId]);
  return [state, setState];
}

function Popup({ onClose, children }: { onClose: () => void; children: React.ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  usePopupSide(ref);
  useEffect(() => {
    const onDown = (e: MouseEvent) => ref.current && !ref.current.contains(e.target as Node) && onClose();
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [onClose]);
  return (
    <div className="selector-popup" role="listbox" ref={ref}>
      {children}
    </div>
  );
}

export function ModeSelector({ controller, snap, onDone }: { controller: ChatController; snap: ChatSnapshot; onDone: () => void }) {
  const [open, setOpen] = useState(false);
  const modes = snap.availableModes;
  if (modes.length === 0) return null;
  const current = modes.find((m) => m.id === snap.currentModeId) ?? modes[0];
  return (
    <div className="selector">
      <button
        type="button"
        className="selector-button"
        data-testid="mode-selector"
        data-mode-id={current.id}
        title={current.description ?? undefined}
        onClick={() => setOpen((o) => !o)}
      >
        {current.name} <ChevronDown size={12} />
      </button>
      {open && (
        <Popup onClose={() => setOpen(false)}>
          {modes.map((m) => (
            <button
              type="button"
              key={m.id}
              role="option"
              className={m.id === current.id ? 'menu-item selected' : 'menu-item'}
              data-testid="mode-option"
              data-mode-id={m.id}
              aria-selected={m.id === current.id}
              title={m.description ?? undefined}
              onClick={() => {
                setOpen(false);
                void controller.chooseMode(m.id);
                onDone();
              }}
            >
              {m.name}
            </button>
          ))}
        </Popup>
      )}
    </div>
  );
}

// The panel's part in the choice of model: the current worker's session refreshes the default
// record with the models it reports; a current worker without a provider and model then takes the
// first offered one; and a model of the default record that the session does not run yet is
// switched to with `service_set_session_model` (a provider of the user's is reached through the
// model proxy instead).
export function useModelChoice(workerId: string, snap: ChatSnapshot, current: boolean): void {
  const worker = useWorkerStore((s) => s.workers.find((w) => w.id === workerId));
  const detail = snap.sessionDetail;
  const agentId = worker?.agent?.id;
  // A worker with a provider but no model yet is in the middle of a choice (its model follows in
  // the next tick), or on the default record with nothing else left: only one with neither chooses.
  const unchosen = !worker?.currentModel && !worker?.currentProvider;
  useEffect(() => {
    if (!current || !detail || !agentId || agentId === 'gemini-cli') return;
    updateDefaultProvider({ models: detail.models?.availableModels ?? [] });
    if (!unchosen) return;
    const choice = firstChoice(useAgentStore.getState().providersMap[agentId] ?? [], detail.models?.currentModelId ?? undefined);
    if (choice) useWorkerStore.getState().updateWorker({ id: workerId, currentProvider: choice.provider, currentModel: choice.model });
  }, [current, detail, agentId, unchosen, workerId]);

  // The model each session runs as far as this panel knows: the one it reported, then each switch.
  const inForce = useRef<{ sessionId?: string; modelId?: string }>({});
  const sessionId = detail?.sessionId;
  const modelId = worker?.currentModel?.modelId;
  const onDefault = worker?.currentProvider?.rId === DEFAULT_RID;
  useEffect(() => {
    if (!sessionId || !modelId || !onDefault || !agentId || agentId === 'gemini-cli') return;
    if (inForce.current.sessionId !== sessionId) inForce.current = { sessionId, modelId: detail?.models?.currentModelId ?? undefined };
    if (inForce.current.modelId === modelId) return;
    inForce.current.modelId = modelId;
    AgentService.setSessionModel({ sessionId, modelId }).catch((error) => console.error('[Model] Failed to set the session model:', error));
  }, [sessionId, modelId, onDefault, agentId, detail]);
}

export function ModelSelector({ worker, snap }: { worker: WorkerRecord; snap: ChatSnapshot }) {
  const providers = useAgentStore((s) => s.providersMap[worker.agent.id]);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  if (worker.agent.id === 'gemini-cli')
    return (
      <button type="button" className="selector-button" data-testid="model-selector" disabled>
        Auto
      </button>
    );
  const sessionModels = snap.sessionDetail?.models?.availableModels ?? [];
  const groups = offeredGroups(providers ?? []);
  const currentId = worker.currentModel?.modelId ?? snap.sessionDetail?.models?.currentModelId;
  const currentName =
    worker.currentModel?.name ?? sessionModels.find((m) => m.modelId === currentId)?.name ?? 'Select Model';
  // The provider first, its model in the next tick.
  const choose = (provider: ProviderConfig, model: ModelEntry) => {
    setOpen(false);
    useWorkerStore.getState().updateWorker({ id: worker.id, currentProvider: provider });
    setTimeout(() => useWorkerStore.getState().updateWorker({ id: worker.id, currentModel: model }), 0);
  };
  const needle = search.trim().toLowerCase();
  return (
    <div className="selector">
      <button
        type="button"
        className="selector-button"
        data-testid="model-selector"
        data-provider={worker.currentProvider?.rId ?? ''}
        data-model-id={currentId ?? ''}
        onClick={() => setOpen((o) => !o)}
      >
        {currentName} <ChevronDown size={12} />
      </button>
      {open && (
        <Popup onClose={() => setOpen(false)}>
          <input className="selector-search" placeholder="Search model..." value={search} onChange={(e) => setSearch(e.target.value)} />
          {groups.every((g) => g.models.every((m) => needle && !m.name.toLowerCase().includes(needle))) && (
            <div className="muted">No model found.</div>
          )}
          {groups.map((g) => (
            <div key={g.provider.rId} className="selector-group">
              <div className="menu-label">{g.provider.name}</div>
              {g.models
                .filter((m) => !needle || m.name.toLowerCase().includes(needle))
                .map((m) => (
                  <button
                    type="button"
                    key={`${g.provider.rId}-${m.modelId}`}
                    className={
                      m.modelId === currentId && (worker.currentProvider?.rId ?? DEFAULT_RID) === g.provider.rId ? 'menu-item selected' : 'menu-item'
                    }
                    data-testid="model-option"
                    data-provider={g.provider.rId}
                    onClick={() => choose(g.provider, m)}
                  >
                    {m.name}
                  </button>
                ))}
            </div>
          ))}
          <button
            type="button"
            className="menu-item"
            data-testid="manage-models"
            onClick={() => {
              setOpen(false);
              openSettings('Models');
            }}
          >
            Manage Models
          </button>
        </Popup>
      )}
    </div>
  );
}

export function SignInWidget({
  worker,
  snap,
  state,
  setState,
}: {
  worker: WorkerRecord;
  snap: ChatSnapshot;
  state: SignInState;
  setState: React.Dispatch<React.SetStateAction<SignInState>>;
}) {
  const providers = useAgentStore((s) => s.providersMap[worker.agent.id]);
  // Claude Code on a provider of its own needs a model, not the agent's sign-in.
  const rId = worker.currentProvider?.rId;
  const ownProvider =
    worker.agent.id === 'claude-code' &&
    rId !== undefined &&
    rId !== 'default' &&
    (providers ?? []).some((p) => p.rId !== 'default' || p.disabled);
  if (ownProvider)
    return worker.status === 'auth_required' ? (
      <button type="button" className="link-button" data-testid="set-model" onClick={() => openSettings('Models')}>
        Set Model
      </button>
    ) : null;
  if (state === 'authorized') return null;
  if (state === 'authorizing')
    return (
      <span className="sign-in" data-testid="sign-in-widget">
        Authorizing...{' '}
        <button type="button" className="link-button" aria-label="Cancel" onClick={() => setState('unauthorized')}>
          ×
        </button>
      </span>
    );
  const connect = () => {
    if (worker.agent.loginMethod === undefined) {
      console.warn('[SignIn] The agent has no login method');
      return;
    }
    setState('authorizing');
    const methods = snap.agentDetail?.authMethods as { id: string }[] | undefined;
    if (worker.agent.id === 'codex') {
      if (methods && methods.length > 0 && snap.agentDetail?.agentInstanceId)
        invoke('service_authenticate', { agentInstanceId: snap.agentDetail.agentInstanceId, methodId: methods[0].id }).catch((error) =>
          console.error('[SignIn] Authentication failed:', error),
        );
      return;
    }
    // The other agents sign in on their own command line, in a "Login" terminal tab; closing
    // that tab before the credential files say "authorized" goes back to "Connect".
    const loginMethod = worker.agent.loginMethod;
    void HostService.getHomeDir()
      .then((home) => {
        const command = loginCommand(worker.agent.id, home, loginMethod);
        if (!command) return;
        const tab = newTerminalTab('Login', command);
        const stop = usePanelTabs.subscribe((s) => {
          if (s.tabs.some((t) => t.id === tab.id)) return;
          stop();
          setState((now) => (now === 'authorizing' ? 'unauthorized' : now));
        });
      })
      .catch((error) => console.error('[SignIn] Failed to open the Login tab:', error));
  };
  return (
    <span className="sign-in" data-testid="sign-in-widget">
      <button type="button" className="link-button" onClick={connect}>
        Connect
      </button>
    </span>
  );
}
