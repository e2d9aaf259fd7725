// Mounted once for the page's life: the panel's reactions run while the panel is hidden too.
import { useEffect } from 'react';
import { startPanelReactions } from './reactions';

export function PanelHost() {
  useEffect(() => startPanelReactions(), []);
  return null;
}
