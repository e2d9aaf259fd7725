import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { registerChat } from './chat';
import { registerGit } from './git';
import { registerPanel } from './panel';
import { installErrorHandling } from './shell/app/error-reporting';
import { RootLayout } from './shell/app/RootLayout';
import { HostService } from './shell/native/host-service';
import { registerSettings } from './settings';
import { registerAgentsAndAccounts } from './settings/agents-and-accounts';
import { registerUpdates } from './update';
import './styles.css';

installErrorHandling();
registerPanel();
registerChat();
registerUpdates();
registerSettings();
registerAgentsAndAccounts();
registerGit();
// The OS kind is known before the first render, so that no view starts in another system's form.
void HostService.initializeOs().then(() => {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <RootLayout />
    </StrictMode>,
  );
});
