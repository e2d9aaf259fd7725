// The confirmation of every restore: Escape cancels, Enter confirms.
import { useEffect } from 'react';
import { X } from 'lucide-react';

export function RestoreCheckpointDialog({
  open,
  onOpenChange,
  onConfirm,
  onCancel,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onConfirm: () => void;
  onCancel?: () => void;
}) {
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onCancel?.();
        onOpenChange(false);
      } else if (e.key === 'Enter') {
        e.preventDefault();
        onConfirm();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, onConfirm, onCancel, onOpenChange]);
  if (!open) return null;
  const cancel = () => {
    onCancel?.();
    onOpenChange(false);
  };
  return (
    <div className="dialog-backdrop" data-testid="restore-dialog">
      <div className="dialog restore-dialog" role="dialog" aria-label="Restore this checkpoint?" style={{ width: 480 }}>
        <button className="link-button dialog-close" aria-label="Close" onClick={cancel}>
          <X size={14} />
        </button>
        <h2>Restore this checkpoint?</h2>
        <p>This will roll back to the selected checkpoint and remove any changes made after it.</p>
        <div className="dialog-buttons">
          <button className="button" data-testid="restore-cancel" onClick={cancel}>
            Cancel <span className="hint">(esc)</span>
          </button>
          <button className="button primary" data-testid="restore-confirm" onClick={onConfirm}>
            Continue <span className="hint">↩︎</span>
          </button>
        </div>
      </div>
    </div>
  );
}
