// Whether the profile panel is open; shared by the worker strip and the welcome page. The panel
// itself belongs to the accounts area.
import { createContext, useContext, useMemo, useState, type ReactNode } from 'react';

interface ProfileDialog {
  isOpen: boolean;
  openProfile: () => void;
  closeProfile: () => void;
}

const Context = createContext<ProfileDialog>({ isOpen: false, openProfile: () => {}, closeProfile: () => {} });

export function ProfileDialogProvider({ children }: { children: ReactNode }) {
  const [isOpen, setOpen] = useState(false);
  const value = useMemo(() => ({ isOpen, openProfile: () => setOpen(true), closeProfile: () => setOpen(false) }), [isOpen]);
  return <Context.Provider value={value}>{children}</Context.Provider>;
}

export const useProfileDialog = () => useContext(Context);
