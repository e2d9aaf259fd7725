// A small drop-down: a trigger and a panel that closes on an outside click, Escape or a choice.
import { useEffect, useRef, useState, type ReactNode } from 'react';

export function DropdownMenu({
  trigger,
  children,
  className,
  label,
}: {
  trigger: ReactNode;
  children: (close: () => void) => ReactNode;
  className?: string;
  label: string;
}) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);
  return (
    <div className={`menu ${className ?? ''}`} ref={ref} data-no-drag>
      <button className="menu-trigger" aria-haspopup="menu" aria-expanded={open} aria-label={label} onClick={() => setOpen((o) => !o)}>
        {trigger}
      </button>
      {open && (
        <div className="menu-panel" role="menu">
          {children(() => setOpen(false))}
        </div>
      )}
    </div>
  );
}

export function MenuItem({
  onSelect,
  children,
  disabled,
  testId,
}: {
  onSelect: () => void;
  children: ReactNode;
  disabled?: boolean;
  testId?: string;
}) {
  return (
    <button className="menu-item" role="menuitem" disabled={disabled} onClick={onSelect} data-testid={testId}>
      {children}
    </button>
  );
}

export const MenuSeparator = () => <div className="menu-separator" role="separator" />;
export const MenuLabel = ({ children }: { children: ReactNode }) => <div className="menu-label">{children}</div>;
