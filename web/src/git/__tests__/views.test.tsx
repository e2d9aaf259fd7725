import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { installFakeNative, type FakeNative } from '../../test/fake-native';
import { layoutCommits } from '../graph/layout';
import { history } from './fixtures';

vi.mock('react-resizable-panels', () => ({
  Group: ({ children }: { children: React.ReactNode }) => <div data-group>{children}</div>,
  Panel: ({ children }: { children: React.ReactNode }) => <div data-panel>{children}</div>,
  Separator: () => <div data-separator />,
}));

afterEach(cleanup);

interface Repo {
  available?: boolean;
  repo?: boolean;
  porcelain?: string;
  numstat?: string;
  commitFails?: string;
}

// The shell's git runs and the native repository commands of one workspace "/w/proj".
function seed(fake: FakeNative, repo: Repo) {
  const runs: string[][] = [];
  let porcelain = repo.porcelain ?? '';
  fake.handlers['plugin:shell|execute'] = ({ program, args }) => {
    if (program !== 'git') throw 'not in scope';
    const a = args as string[];
    runs.push(a);
    const ok = (stdout = '') => ({ code: 0, signal: null, stdout, stderr: '' });
    if (a[0] === '--version') return repo.available === false ? { code: 127, stdout: '', stderr: '' } : ok('git version 2.39.5');
    if (a[0] === 'rev-parse') return repo.repo === false ? { code: 128, stdout: '', stderr: 'fatal: not a git repository' } : ok('.git');
    if (a[0] === 'status') return ok(porcelain);
    if (a[0] === 'diff') return ok(a.includes('--cached') ? '' : (repo.numstat ?? ''));
    if (a[0] === 'commit') {
      if (repo.commitFails) return { code: 1, signal: null, stdout: '', stderr: repo.commitFails };
      porcelain = '';
    }
    return ok();
  };
  fake.handlers.git_is_repo = () => repo.repo !== false;
  fake.handlers.git_init_repo = () => {
    repo.repo = true;
    return null;
  };
  fake.handlers.git_get_status = () => ({ branch: 'trunk', head: null, files: [], hasConflicts: false, state: 'normal' });
  fake.handlers.git_get_branches = () => [];
  fake.handlers.git_get_commits = () => ({ rows: layoutCommits(history('*M:A,B A:R B:R R:')).rows, hasMore: false, totalCount: null });
  return runs;
}

async function mountCommitTab(repo: Repo) {
  const fake = installFakeNative();
  const runs = seed(fake, repo);
  vi.resetModules();
  const { CommitTab } = await import('../views/CommitTab');
  const { HostService } = await import('../../shell/native/host-service');
  await HostService.initializeOs();
  render(<CommitTab workspace="/w/proj" />);
  return { fake, runs };
}

describe('commit view', () => {
  it('says when Git is not available and runs no scan', async () => {
    const { runs } = await mountCommitTab({ available: false });
    await screen.findByText('Git is not available');
    expect(screen.getByText('Git commands are not enabled in this environment')).toBeTruthy();
    expect(runs.map((a) => a[0])).toEqual(['--version']);
  });

  it('offers to initialise a repository and then shows the panel', async () => {
    const { fake } = await mountCommitTab({ repo: false });
    fireEvent.click(await screen.findByText('Initialize Repository'));
    await screen.findByTestId('git-commit-tab');
    expect(fake.callsOf('git_init_repo')).toEqual([{ repoPath: '/w/proj' }]);
  });

  it('lists the changed files with letters and counts, the branch and the graph', async () => {
    await mountCommitTab({
      porcelain: ' M src/a b.ts\0?? new.txt\0 D gone.txt\0R  to.txt\0from.txt\0',
      numstat: '3\t1\tsrc/a b.ts\0' + '0\t2\tgone.txt\0',
    });
    await screen.findByText('PROJ');
    const rows = screen.getAllByTestId('git-file-row');
    expect(
      rows.map((r) => [r.getAttribute('data-path'), r.querySelector('[data-testid=git-file-letter]')!.textContent, r.querySelector('[data-testid=git-file-counts]')?.textContent ?? '']),
    ).toEqual([
      ['src/a b.ts', 'M', '+3-1'],
      ['new.txt', 'U', ''],
      ['gone.txt', 'D', '-2'],
      ['to.txt', 'R', ''],
    ]);
    expect(screen.getByTestId('git-branch').textContent).toBe('trunk');
    await waitFor(() => expect(document.querySelectorAll('[data-testid=git-history-row]').length).toBeGreaterThan(0));
  });

  it('opens the working-copy diff of a clicked file', async () => {
    await mountCommitTab({ porcelain: ' M a.txt\0' });
    const { appEvents: live } = await import('../../shell/app/app-events');
    const seen = vi.fn();
    live.on('filetree:open-diff', seen);
    fireEvent.click(await screen.findByTitle('a.txt'));
    expect(seen).toHaveBeenCalledWith({ path: '/w/proj/a.txt' });
  });

  it('generates a message and commits everything, emptying the box', async () => {
    const { runs } = await mountCommitTab({ porcelain: 'A  x.txt\0A  y.txt\0 D z.txt\0' });
    await screen.findByText('x.txt');
    fireEvent.click(screen.getByTitle('Generate commit message with AI'));
    const box = screen.getByPlaceholderText('Commit Change') as HTMLTextAreaElement;
    expect(box.value).toBe('chore: add 2 file(s), delete 1 file(s)');
    await act(async () => fireEvent.keyDown(box, { key: 'Enter', ctrlKey: true }));
    await waitFor(() => expect(box.value).toBe(''));
    expect(runs.filter((a) => a[0] === 'add' || a[0] === 'commit')).toEqual([
      ['add', '-A'],
      ['commit', '-m', 'chore: add 2 file(s), delete 1 file(s)'],
    ]);
    await screen.findByText('No uncommitted changes');
  });

  it('keeps the message when the commit fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await mountCommitTab({ porcelain: ' M a.txt\0', commitFails: 'Author identity unknown' });
    await screen.findByText('a.txt');
    const box = screen.getByPlaceholderText('Commit Change') as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: 'work' } });
    await act(async () => fireEvent.click(screen.getByTestId('git-commit')));
    await waitFor(() => expect((screen.getByTestId('git-commit') as HTMLButtonElement).disabled).toBe(false));
    expect(box.value).toBe('work');
  });

  it('disables the commit button for a blank message', async () => {
    await mountCommitTab({ porcelain: ' M a.txt\0' });
    await screen.findByText('a.txt');
    fireEvent.change(screen.getByPlaceholderText('Commit Change'), { target: { value: '   ' } });
    expect((screen.getByTestId('git-commit') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('history pane states', () => {
  it.each([
    [{ isLoading: true, graph: null }, 'Loading commits...'],
    [{ isLoading: false, graph: { rows: [], hasMore: false, totalCount: null } }, 'No commits yet'],
    [{ error: 'Failed to fetch commits' }, 'Error loading commits'],
    [{ graph: { rows: layoutCommits(history('A:')).rows, hasMore: true, totalCount: null }, isLoadingMore: true }, 'Loading more...'],
  ])('%j shows %s', async (state, text) => {
    installFakeNative();
    vi.resetModules();
    const { CommitGraph } = await import('../views/CommitGraph');
    const { useGitStore } = await import('../git-store');
    useGitStore.setState(state);
    render(<CommitGraph />);
    expect(screen.getByText(text)).toBeTruthy();
  });
});
