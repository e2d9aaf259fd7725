// The plan above the composer while a turn runs; once hidden it fades out (`fading`).
import { useState } from 'react';
import { Check, ChevronDown, ChevronRight, Circle, Loader2, X } from 'lucide-react';
import type { PlanData } from '../model/types';

export function planTitle(plan: PlanData, open: boolean): string {
  const total = plan.entries.length;
  const done = plan.entries.filter((e) => e.status === 'completed').length;
  if (open || done === total) return `${done} out of ${total} tasks completed`;
  if (plan.entries.every((e) => e.status === 'completed' || e.status === 'cancelled')) return plan.title || 'Plan';
  return (
    plan.entries.find((e) => e.status === 'in_progress')?.content ??
    plan.entries.find((e) => e.status === 'pending')?.content ??
    plan.entries[0]?.content ??
    'Executing plan'
  );
}

export function PlanPanel({ plan, fading = false }: { plan: PlanData; fading?: boolean }) {
  const [open, setOpen] = useState(false);
  const total = plan.entries.length;
  const progressed = plan.entries.filter((e) => e.status === 'completed' || e.status === 'in_progress').length;
  const allFinished = plan.entries.every((e) => ['completed', 'cancelled', 'failed'].includes(e.status));
  const running = plan.entries.some((e) => e.status === 'in_progress') && !allFinished;
  const openEntries = plan.entries.some((e) => e.status === 'pending' || e.status === 'in_progress');
  return (
    <div className={fading ? 'plan-panel fading-out' : 'plan-panel'} data-testid="plan-panel" data-fading={fading ? 'true' : undefined}>
      <button type="button" className="plan-head" onClick={() => setOpen((o) => !o)} aria-expanded={open}>
        {running ? <Loader2 size={12} className="spin" /> : <Check size={12} />}
        <span>{planTitle(plan, open)}</span>
        {openEntries && !open && <span className="muted">({progressed}/{total})</span>}
        {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
      </button>
      {open && (
        <ul className="plan-entries">
          {plan.entries.map((e, i) => (
            <li key={i} className={`plan-entry ${e.status}`}>
              {e.status === 'completed' ? <Check size={12} /> : e.status === 'in_progress' ? <Loader2 size={12} className="spin" /> : e.status === 'cancelled' ? <X size={12} /> : <Circle size={12} />}
              <span>{e.content}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
