import { installFakeNative, settle, type FakeNative } from '../../test/fake-native';
import { layoutCommits } from '../graph/layout';
import { gitService } from '../git-service';
import { useGitStore } from '../git-store';
import type { GitCommitPage, GitRepoStatus } from '../types';
import { history } from './fixtures';

// A native side over one history: each page laid out by itself, as the native command does.
function nativeRepo(fake: FakeNative, spec: string) {
  const commits = history(spec);
  fake.handlers.git_is_repo = ({ repoPath }) => repoPath === '/repo';
  fake.handlers.git_get_commits = ({ options }) => {
    const { limit = 100, skip = 0 } = (options ?? {}) as { limit?: number; skip?: number };
    const slice = commits.slice(skip, skip + limit);
    return { rows: layoutCommits(slice).rows, hasMore: skip + limit < commits.length, totalCount: null } satisfies GitCommitPage;
  };
  const status: GitRepoStatus = {
    branch: 'main',
    head: commits[0]?.hash ?? null,
    files: [
      { path: 'a.txt', oldPath: null, status: 'modified', staged: false },
      { path: 'b.txt', oldPath: null, status: 'added', staged: true },
      { path: 'new.txt', oldPath: 'old.txt', status: 'renamed', staged: false },
    ],
    hasConflicts: false,
    state: 'normal',
  };
  fake.handlers.git_get_status = () => status;
  fake.handlers.git_get_branches = () => [];
  fake.handlers.git_stage_files = () => null;
  fake.handlers.git_unstage_files = () => null;
  fake.handlers.git_create_commit = () => 'f'.repeat(40);
  return commits;
}

async function openRepo(spec: string) {
  const fake = installFakeNative();
  const commits = nativeRepo(fake, spec);
  useGitStore.getState().reset();
  expect(await useGitStore.getState().checkIsRepo('/repo')).toBe(true);
  return { fake, commits };
}

// 120 commits in one line: three pages of 50.
const LINE = Array.from({ length: 120 }, (_, i) => `c${i}:${i < 119 ? `c${i + 1}` : ''}`).join(' ');

describe('useGitStore', () => {
  it('asks for the first page with the branch choice', async () => {
    const { fake } = await openRepo(LINE);
    const s = useGitStore.getState();
    await s.fetchCommits();
    await s.setSelectedBranch('topic');
    await s.setShowAllBranches(true);
    expect(fake.callsOf('git_get_commits').map((c) => c.options)).toEqual([
      { limit: 50, allBranches: false },
      { limit: 50, branch: 'topic', allBranches: false },
      { limit: 50, allBranches: true },
    ]);
    expect(useGitStore.getState().selectedBranch).toBeNull();
  });

  it('pages on with skip, continuing lanes and colours, one page at a time', async () => {
    const { fake, commits } = await openRepo(LINE);
    await useGitStore.getState().fetchCommits();
    const a = useGitStore.getState().fetchMoreCommits();
    const b = useGitStore.getState().fetchMoreCommits();
    await Promise.all([a, b]);
    await useGitStore.getState().fetchMoreCommits();
    await useGitStore.getState().fetchMoreCommits();
    expect(fake.callsOf('git_get_commits').map((c) => (c.options as { skip?: number }).skip)).toEqual([undefined, 50, 100]);
    const { graph } = useGitStore.getState();
    expect(graph?.hasMore).toBe(false);
    // The rows shown are those of the whole history laid out in one go.
    expect(graph?.rows).toEqual(layoutCommits(commits).rows);
    expect(graph?.rows[50].inputLanes).toEqual([{ id: 'c50', color: 1 }]);
  });

  it('drops a page that arrives after the history was reloaded', async () => {
    const { fake } = await openRepo(LINE);
    await useGitStore.getState().fetchCommits();
    const inner = fake.handlers.git_get_commits;
    let release: () => void = () => {};
    fake.handlers.git_get_commits = (args) => new Promise((r) => (release = () => r(inner(args))));
    const more = useGitStore.getState().fetchMoreCommits();
    await settle();
    fake.handlers.git_get_commits = inner;
    await useGitStore.getState().fetchCommits();
    release();
    await more;
    expect(useGitStore.getState().graph?.rows).toHaveLength(50);
  });

  it.each([
    ['a command failure text', () => Promise.reject('could not find repository'), 'Failed to fetch commits'],
    ['an exception object', () => Promise.reject(new Error('boom')), 'boom'],
  ])('keeps %s as the error', async (_name, failure, text) => {
    const { fake } = await openRepo(LINE);
    fake.handlers.git_get_commits = failure;
    await useGitStore.getState().fetchCommits();
    expect(useGitStore.getState()).toMatchObject({ error: text, isLoading: false });
  });

  it('keeps the last status when a status query fails', async () => {
    const { fake } = await openRepo(LINE);
    await useGitStore.getState().fetchStatus();
    fake.handlers.git_get_status = () => Promise.reject('index locked');
    await useGitStore.getState().fetchStatus();
    expect(useGitStore.getState()).toMatchObject({ error: 'Failed to fetch status', status: { branch: 'main' } });
  });

  it('stages the unstaged and unstages the staged files', async () => {
    const { fake } = await openRepo(LINE);
    await useGitStore.getState().fetchStatus();
    await useGitStore.getState().stageAll();
    await useGitStore.getState().unstageAll();
    expect(fake.callsOf('git_stage_files')).toEqual([{ repoPath: '/repo', paths: ['a.txt', 'new.txt'] }]);
    expect(fake.callsOf('git_unstage_files')).toEqual([{ repoPath: '/repo', paths: ['b.txt'] }]);
    fake.handlers.git_stage_files = () => Promise.reject("failed to resolve path 'x'");
    await useGitStore.getState().stageFiles(['x']);
    expect(useGitStore.getState().error).toBe('Failed to stage files');
  });

  it('commits, refreshes, and passes a failure on', async () => {
    const { fake } = await openRepo(LINE);
    expect(await useGitStore.getState().createCommit('msg')).toBe('f'.repeat(40));
    expect(fake.callsOf('git_get_status')).toHaveLength(1);
    fake.handlers.git_create_commit = () => Promise.reject('nothing to commit');
    await expect(useGitStore.getState().createCommit('msg')).rejects.toBe('nothing to commit');
    expect(useGitStore.getState().error).toBe('Failed to create commit');
    useGitStore.getState().reset();
    await expect(useGitStore.getState().createCommit('msg')).rejects.toThrow('No repository path');
  });

  it('does nothing before the repository check answered yes', async () => {
    const fake = installFakeNative();
    nativeRepo(fake, LINE);
    useGitStore.getState().reset();
    expect(await useGitStore.getState().checkIsRepo('/elsewhere')).toBe(false);
    await useGitStore.getState().refresh();
    expect(fake.callsOf('git_get_commits')).toHaveLength(0);
  });
});

describe('gitService', () => {
  it('answers false when the repository check fails', async () => {
    const fake = installFakeNative();
    fake.handlers.git_is_repo = () => Promise.reject('boom');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await gitService.isRepo('/x')).toBe(false);
  });
});
