// gitService: the native repository commands, one call each, always with the repository folder as
// `repoPath`. Failures pass on as the command's own text, except isRepo, which answers false.
import { invoke } from '../shell/native/bridge';
import type { GetCommitsOptions, GitBranch, GitCommitPage, GitRepoStatus } from './types';

export const gitService = {
  async isRepo(path: string): Promise<boolean> {
    try {
      return await invoke<boolean>('git_is_repo', { repoPath: path });
    } catch (error) {
      console.error('[gitService] isRepo error:', error);
      return false;
    }
  },

  getCommits(path: string, options: GetCommitsOptions): Promise<GitCommitPage> {
    return invoke<GitCommitPage>('git_get_commits', { repoPath: path, options });
  },

  getStatus(path: string): Promise<GitRepoStatus> {
    return invoke<GitRepoStatus>('git_get_status', { repoPath: path });
  },

  getBranches(path: string): Promise<GitBranch[]> {
    return invoke<GitBranch[]>('git_get_branches', { repoPath: path });
  },

  async stageFiles(path: string, paths: string[]): Promise<void> {
    await invoke('git_stage_files', { repoPath: path, paths });
  },

  async unstageFiles(path: string, paths: string[]): Promise<void> {
    await invoke('git_unstage_files', { repoPath: path, paths });
  },

  // Answers the new commit's id.
  createCommit(path: string, message: string): Promise<string> {
    return invoke<string>('git_create_commit', { repoPath: path, message });
  },

  async initRepo(path: string): Promise<void> {
    await invoke('git_init_repo', { repoPath: path });
  },
};
