// The Git area: registers the commit view, which the file-tree column shows under "Commit".
import { registerWorkspaceSlots } from '../shell/workspace/slots';
import { CommitTab } from './views/CommitTab';

export function registerGit(): void {
  registerWorkspaceSlots({ CommitView: CommitTab });
}
