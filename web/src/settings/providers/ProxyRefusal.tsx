// The model proxy's refusal of a provider, where the user meets it: on the provider's card, and
// above the composer of the chat that chose it.
import { AlertCircle, X } from 'lucide-react';
import type { ProviderConfig } from '../../shell/agents/providers';
import type { WorkerRecord } from '../../shell/stores/worker-store';
import { cardRefusal, useProxyRefusals } from './proxy-refusals';
import './providers.css';

export function CardRefusal({ agentId, provider }: { agentId: string; provider: ProviderConfig }) {
  const refusal = useProxyRefusals((s) => cardRefusal(agentId, provider, s.byProvider));
  if (!refusal) return null;
  return (
    <div className="proxy-refusal" role="alert" data-testid="provider-refusal">
      <AlertCircle size={12} aria-hidden />
      <span>The model proxy did not take these settings: {refusal.message}</span>
    </div>
  );
}

export function ChatRefusal({ worker }: { worker: Pick<WorkerRecord, 'id' | 'currentProvider' | 'currentModel'> }) {
  const refusal = useProxyRefusals((s) => s.byWorker[worker.id]);
  if (!refusal) return null;
  const provider = worker.currentProvider?.name || 'the agent\u2019s own model service';
  const stays = worker.currentModel ? `${provider} (${worker.currentModel.name})` : provider;
  return (
    <div className="proxy-refusal chat" role="alert" data-testid="chat-proxy-refusal">
      <AlertCircle size={12} aria-hidden />
      <span>
        Not switched to {refusal.providerName}: {refusal.message}. The chat stays on {stays}.
      </span>
      <button type="button" className="link-button" aria-label="Dismiss" onClick={() => useProxyRefusals.getState().dismiss(worker.id)}>
        <X size={10} />
      </button>
    </div>
  );
}
