// The Git area: the commit view as the "Commit" section of the file-tree column, and the file
// tree's store as the place where the working-copy scan marks each file.
import { useFileTreeStore, registerFileTreeSection } from '../panel';
import { useWorkspaceStore } from '../shell/stores/workspace-store';
import { registerGitTreeMarks } from './tree-marks';
import { CommitTab } from './views/CommitTab';

function CommitSection() {
  const workspace = useWorkspaceStore((s) => s.currentWorkspace);
  const name = useWorkspaceStore((s) => s.workspaceName);
  return <CommitTab workspace={workspace} workspaceName={name} />;
}

export function registerGit(): void {
  registerFileTreeSection({ id: 'commit', label: 'Commit', Component: CommitSection });
  registerGitTreeMarks({
    clearGitStatus: () => useFileTreeStore.getState().clearGitStatus(),
    updateGitStatus: (states) => useFileTreeStore.getState().updateGitStatus(states),
    updateDiffStats: (counts) => useFileTreeStore.getState().updateDiffStats(counts),
  });
}
