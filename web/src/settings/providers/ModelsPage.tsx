// The "Models" page of the settings dialog: the current worker's agent's providers as cards, the
// account cards of the account area, and "Add Configuration" for Claude Code.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type ComponentType } from 'react';
import { toast } from 'sonner';
import { Bot, CheckCircle2, Eye, EyeOff, Loader2, Plug, Plus, Trash2, XCircle } from 'lucide-react';
import type { AgentDescriptor } from '../../shell/agents/agents';
import type { ModelEntry, ProviderConfig } from '../../shell/agents/providers';
import { invoke } from '../../shell/native/bridge';
import { useAgentStore } from '../../shell/stores/agent-store';
import { useSettingsHeader } from '../dialog/SettingsDialog';
import type { SettingsPageProps } from '../dialog/registry';
import { connectionTestFor, type ConnectionState } from './connection-test';
import { ACCOUNT_RIDS, DEFAULT_RID, isBuiltInRecord, offersDialectChoice, providerModels } from './provider-list';
import { addCustomProvider, editProvider, providerStore, removeProvider } from './provider-store';
import { CardRefusal } from './ProxyRefusal';

// The account area renders the cards of "auth-korb" and "auth-tessor".
export const modelsPageSlots: { AccountCard?: ComponentType<{ provider: ProviderConfig }> } = {};

const openInBrowser = (url: string) =>
  invoke('plugin:opener|open_url', { url }).catch((error) => console.error('[Models] Failed to open the page:', error));

function ProviderIcon({ id }: { id: string }) {
  const known = ['korb', 'tessor', 'anthropic', 'codex', 'gemini'].includes(id);
  return known ? (
    <span className={`provider-icon provider-icon-${id}`} aria-hidden>
      {id.slice(0, 1).toUpperCase()}
    </span>
  ) : (
    <Bot size={16} aria-hidden />
  );
}

function Switch({ on, onChange, label }: { on: boolean; onChange: (on: boolean) => void; label: string }) {
  return <button type="button" role="switch" aria-checked={on} aria-label={label} className="settings-switch" onClick={() => onChange(!on)} />;
}

export function ConfirmDialog({
  title,
  text,
  onCancel,
  onConfirm,
}: {
  title: string;
  text: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onCancel();
      } else if (e.key === 'Enter') {
        e.preventDefault();
        onConfirm();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [onCancel, onConfirm]);
  return (
    <div className="dialog-backdrop" style={{ zIndex: 120 }}>
      <div className="dialog" role="alertdialog" aria-label={title}>
        <h2>{title}</h2>
        <p>{text}</p>
        <div className="dialog-buttons">
          <button className="button" onClick={onCancel}>
            Cancel <span className="muted">(esc)</span>
          </button>
          <button className="button primary" onClick={onConfirm}>
            Delete <span>↵</span>
          </button>
        </div>
      </div>
    </div>
  );
}

function ConnectionButton({ agentId, provider }: { agentId: string; provider: ProviderConfig }) {
  const test = connectionTestFor(agentId, provider.rId);
  const subscribe = useCallback((l: () => void) => test.subscribe(l), [test]);
  const state = useSyncExternalStore<ConnectionState>(subscribe, () => test.current);
  const enabled = Boolean(provider.baseUrl && provider.apiKey);
  const icon =
    state === 'connecting' ? <Loader2 size={14} className="spin" /> : state === 'connected' ? <CheckCircle2 size={14} color="#46a758" /> : state === 'error' ? <XCircle size={14} color="#e5484d" /> : <Plug size={14} />;
  return (
    <button
      type="button"
      className="icon-button"
      title="Test connection"
      aria-label="Test connection"
      data-testid="provider-test"
      data-state={state}
      disabled={!enabled}
      onClick={() => void test.run(provider)}
    >
      {icon}
    </button>
  );
}

function BaseUrlField({ agent, provider }: { agent: AgentDescriptor; provider: ProviderConfig }) {
  const [text, setText] = useState(provider.baseUrl);
  const [open, setOpen] = useState(false);
  useEffect(() => setText(provider.baseUrl), [provider.baseUrl]);
  const needle = text.trim().toLowerCase();
  const presets = agent.availableProviders.filter(
    (p) => !needle || needle === provider.baseUrl.toLowerCase() || p.baseUrl.toLowerCase().includes(needle) || p.name.toLowerCase().includes(needle),
  );
  const commit = (value: string, picked: boolean) => {
    setOpen(false);
    if (value === provider.baseUrl && !picked) return;
    editProvider(provider.rId, { ...provider, baseUrl: value }, picked);
  };
  return (
    <div className="settings-url">
      <input
        type="text"
        className="settings-input"
        placeholder="Provider Base URL"
        aria-label="Provider Base URL"
        value={text}
        onFocus={() => setOpen(true)}
        onChange={(e) => {
          setText(e.target.value);
          setOpen(true);
        }}
        onBlur={() => setTimeout(() => commit(text.trim(), false), 150)}
        onKeyDown={(e) => e.key === 'Enter' && commit(text.trim(), false)}
      />
      {open && presets.length > 0 && (
        <div className="settings-suggestions" role="listbox">
          {presets.map((p) => (
            <button
              type="button"
              key={p.rId}
              role="option"
              aria-selected={p.baseUrl === provider.baseUrl}
              onMouseDown={(e) => {
                e.preventDefault();
                setText(p.baseUrl);
                commit(p.baseUrl, true);
              }}
            >
              <span>{p.baseUrl}</span>
              <span className="muted">{p.name}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function ApiKeyField({ agent, provider }: { agent: AgentDescriptor; provider: ProviderConfig }) {
  const [shown, setShown] = useState(false);
  const [text, setText] = useState(provider.apiKey ?? '');
  useEffect(() => setText(provider.apiKey ?? ''), [provider.apiKey]);
  const commit = () => {
    if (text !== (provider.apiKey ?? '')) editProvider(provider.rId, { ...provider, apiKey: text.trim() });
  };
  return (
    <div className="settings-row">
      <input
        type={shown ? 'text' : 'password'}
        className="settings-input"
        aria-label="API Key"
        placeholder="sk-YOUR-API-KEY"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => e.key === 'Enter' && commit()}
      />
      {!provider.apiKey && provider.apiKeyUrl && (
        <button type="button" className="link-button" onClick={() => openInBrowser(provider.apiKeyUrl!)}>
          Get API Key
        </button>
      )}
      {provider.apiKey && (
        <>
          <button type="button" className="icon-button" aria-label={shown ? 'Hide API key' : 'Show API key'} onClick={() => setShown((s) => !s)}>
            {shown ? <EyeOff size={14} /> : <Eye size={14} />}
          </button>
          <ConnectionButton agentId={agent.id} provider={provider} />
        </>
      )}
    </div>
  );
}

// The model rows of a provider (also under an enabled account card).
export function ModelList({ provider }: { provider: ProviderConfig }) {
  const rows = providerModels(provider);
  const [adding, setAdding] = useState(false);
  const [value, setValue] = useState('');
  const input = useRef<HTMLInputElement>(null);
  const editable = provider.rId !== DEFAULT_RID;
  const catalogue = (provider.models ?? []).filter((m) => !rows.some((r) => r.modelId === m.modelId));
  const store = (next: ModelEntry[]) => editProvider(provider.rId, { ...provider, editModels: next });
  const save = () => {
    const id = value.trim();
    if (!id) return;
    if (rows.some((r) => r.modelId === id)) {
      toast.error('Model ID already exists. Please choose a different ID.');
      return;
    }
    store([...rows, { modelId: id, name: id }]);
    setValue('');
    setAdding(false);
  };
  return (
    <div className="settings-models" data-testid="provider-models">
      {rows.map((m) => (
        <div className="settings-list-item" key={m.modelId}>
          <span className="name">{m.name}</span>
          {editable && (
            <button type="button" className="icon-button" aria-label={`Delete ${m.name}`} onClick={() => store(rows.filter((r) => r.modelId !== m.modelId))}>
              <Trash2 size={13} />
            </button>
          )}
        </div>
      ))}
      {adding && (
        <div className="settings-list-item">
          <input
            ref={input}
            autoFocus
            type="text"
            className="settings-input"
            placeholder="Model name"
            list={catalogue.length > 0 ? `models-${provider.rId}` : undefined}
            value={value}
            onChange={(e) => setValue(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && save()}
          />
          {catalogue.length > 0 && (
            <datalist id={`models-${provider.rId}`}>
              {catalogue.map((m) => (
                <option key={m.modelId} value={m.modelId}>
                  {m.name}
                </option>
              ))}
            </datalist>
          )}
          <button type="button" className="button small" disabled={!value.trim()} onClick={save}>
            Save
          </button>
        </div>
      )}
      {editable && (
        <button type="button" className="button small" onClick={() => (adding ? input.current?.focus() : setAdding(true))}>
          <Plus size={12} /> Add Model
        </button>
      )}
    </div>
  );
}

function ProviderCard({ agent, provider }: { agent: AgentDescriptor; provider: ProviderConfig }) {
  const [confirming, setConfirming] = useState(false);
  const builtIn = isBuiltInRecord(provider.rId);
  const showSwitch = Boolean(provider.baseUrl) || agent.id !== 'claude-code';
  const enabled = !provider.disabled;
  return (
    <div className="settings-card" data-testid={`provider-card-${provider.rId}`}>
      <div className="settings-card-header">
        <ProviderIcon id={provider.id} />
        <span className="name">{provider.name || 'Configuration'}</span>
        {showSwitch && (
          <Switch label={`Enable ${provider.name || 'Configuration'}`} on={enabled} onChange={(on) => editProvider(provider.rId, { ...provider, disabled: !on })} />
        )}
        {!builtIn && (
          <button type="button" className="icon-button" aria-label="Delete provider" onClick={() => setConfirming(true)}>
            <Trash2 size={14} />
          </button>
        )}
      </div>
      {enabled && !builtIn && (
        <div className="settings-connection">
          <BaseUrlField agent={agent} provider={provider} />
          {offersDialectChoice(agent, provider.baseUrl) && (
            <div className="settings-row" role="radiogroup" aria-label="API format">
              {(['openai', 'anthropic'] as const).map((schema) => (
                <label key={schema}>
                  <input
                    type="radio"
                    name={`schema-${provider.rId}`}
                    checked={(provider.schema ?? 'openai') === schema}
                    onChange={() => editProvider(provider.rId, { ...provider, schema })}
                  />{' '}
                  {schema === 'openai' ? 'OpenAI' : 'Anthropic'}
                </label>
              ))}
            </div>
          )}
          <ApiKeyField agent={agent} provider={provider} />
        </div>
      )}
      <CardRefusal agentId={agent.id} provider={provider} />
      {enabled && <ModelList provider={provider} />}
      {confirming && (
        <ConfirmDialog
          title="Remove provider configuration?"
          text="All saved credentials and model overrides for this provider will be cleared."
          onCancel={() => setConfirming(false)}
          onConfirm={() => {
            setConfirming(false);
            removeProvider(provider.rId);
          }}
        />
      )}
    </div>
  );
}

export function ModelsPage({ worker }: SettingsPageProps) {
  useSettingsHeader({ title: 'Models' });
  const agent = worker?.agent;
  const stored = useAgentStore((s) => (agent ? s.providersMap[agent.id] : undefined));
  useEffect(() => {
    // The default record is listed from the agent's own descriptor until a session refreshes it.
    if (agent && !(stored ?? []).some((p) => p.rId === DEFAULT_RID))
      providerStore.insertProvider(agent.id, { ...agent.defaultProvider, rId: DEFAULT_RID }, 0);
  }, [agent, stored]);
  if (!agent) return <div className="muted">No worker selected.</div>;
  const AccountCard = modelsPageSlots.AccountCard;
  return (
    <>
      {(stored ?? []).map((p) =>
        (ACCOUNT_RIDS as readonly string[]).includes(p.rId) ? (
          AccountCard ? <AccountCard key={p.rId} provider={p} /> : null
        ) : (
          <ProviderCard key={p.rId} agent={agent} provider={p} />
        ),
      )}
      {agent.id === 'claude-code' && (
        <button type="button" className="button" data-testid="add-provider" onClick={() => addCustomProvider()}>
          <Plus size={14} /> Add Configuration
        </button>
      )}
    </>
  );
}
