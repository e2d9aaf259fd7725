// The attach button's file dialog: one dialog at a time, the chosen path handed on, the text box
// focused again once the dialog is gone (also after a failure, which is logged under `tag`).
import { useState } from 'react';
import { HostService } from '../../shell/native/host-service';

export function useFileDialog(tag: string, onPath: (path: string) => void, refocus: () => void): () => Promise<void> {
  const [open, setOpen] = useState(false);
  return async () => {
    if (open) return;
    setOpen(true);
    try {
      const path = await HostService.openFileDialog();
      if (path) onPath(path);
    } catch (error) {
      console.error(`[${tag}] File dialog failed:`, error);
    } finally {
      setOpen(false);
      setTimeout(refocus, 100);
    }
  };
}
