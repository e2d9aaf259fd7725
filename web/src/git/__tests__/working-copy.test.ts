import { installFakeNative } from '../../test/fake-native';
import {
  commitAll,
  enhanceMessage,
  parseNumstatZ,
  parsePorcelainZ,
  isGitAvailable,
  resetGitAvailabilityForTests,
  runGit,
  scanWorkingCopy,
  stateOfCodes,
} from '../working-copy';

describe('status codes', () => {
  it.each([
    ['?', '?', 'untracked'],
    ['A', ' ', 'added'],
    ['A', 'M', 'added'],
    [' ', 'D', 'deleted'],
    ['R', ' ', 'renamed'],
    ['R', 'M', 'renamed'],
    ['C', ' ', 'copied'],
    ['M', ' ', 'modified'],
    [' ', 'M', 'modified'],
    ['M', 'D', 'deleted'],
    [' ', 'T', 'modified'],
    ['U', 'U', 'unchanged'],
  ])('%j%j is %s', (x, y, state) => {
    expect(stateOfCodes(x, y)).toBe(state);
  });
});

describe('porcelain -z listing', () => {
  it('reads names with blanks and quotes, skips the source of a rename', () => {
    const out = ' M src/a b.ts\0R  new.txt\0old.txt\0?? "quoted".md\0A  ünï.txt\0C  copy.txt\0orig.txt\0 D gone\0';
    expect([...parsePorcelainZ(out)]).toEqual([
      ['src/a b.ts', 'modified'],
      ['new.txt', 'renamed'],
      ['"quoted".md', 'untracked'],
      ['ünï.txt', 'added'],
      ['copy.txt', 'copied'],
      ['gone', 'deleted'],
    ]);
  });

  it('gives nothing for a clean tree', () => {
    expect(parsePorcelainZ('').size).toBe(0);
  });
});

describe('numstat -z counts', () => {
  it('reads plain records, binary files as 0 and renames by their new name', () => {
    const out = '3\t1\ta b.txt\0-\t-\timg.png\0' + '2\t0\t\0old name.txt\0new name.txt\0' + '10\t4\tsrc/x.ts\0';
    expect(Object.fromEntries(parseNumstatZ(out))).toEqual({
      'a b.txt': { additions: 3, deletions: 1 },
      'img.png': { additions: 0, deletions: 0 },
      'new name.txt': { additions: 2, deletions: 0 },
      'src/x.ts': { additions: 10, deletions: 4 },
    });
  });
});

describe('generated commit message', () => {
  const f = (name: string, gitStatus: Parameters<typeof enhanceMessage>[0][number]['gitStatus']) => ({ name, gitStatus });
  it.each([
    [[f('a', 'added'), f('b', 'added'), f('c', 'deleted')], 'chore: add 2 file(s), delete 1 file(s)'],
    [[f('a', 'modified'), f('b', 'added'), f('u', 'untracked')], 'chore: add 1 file(s), modify 1 file(s)'],
    [[f('n.txt', 'untracked'), f('r.txt', 'renamed'), f('c.txt', 'copied')], 'chore: update n.txt, r.txt, c.txt'],
  ])('%#', (files, message) => {
    expect(enhanceMessage(files)).toBe(message);
  });
});

describe('running git', () => {
  beforeEach(() => resetGitAvailabilityForTests());

  function fakeGit(outputs: Record<string, { code: number; stdout?: string; stderr?: string }>) {
    const fake = installFakeNative();
    fake.handlers['plugin:shell|execute'] = ({ program, args }) => {
      if (program !== 'git') throw 'Scoped command not found';
      const key = (args as string[]).join(' ');
      const r = outputs[key] ?? { code: 0 };
      return { code: r.code, signal: null, stdout: r.stdout ?? '', stderr: r.stderr ?? '' };
    };
    return fake;
  }

  it('checks availability once and refuses to run without Git', async () => {
    const fake = fakeGit({ '--version': { code: 127 } });
    await expect(runGit(['status'], '/w')).rejects.toThrow('Git is not available');
    await expect(runGit(['status'], '/w')).rejects.toThrow('Git is not available');
    expect(fake.callsOf('plugin:shell|execute')).toEqual([{ program: 'git', args: ['--version'] }]);
  });

  it.each([
    { name: 'a probe that fails once, then runs, finds Git', failures: 1, available: true, calls: 2 },
    { name: 'a probe that never runs counts Git as missing after three tries', failures: 9, available: false, calls: 3 },
  ])('$name', async ({ failures, available, calls }) => {
    const fake = installFakeNative();
    let left = failures;
    fake.handlers['plugin:shell|execute'] = () => {
      if (left-- > 0) throw 'the call was lost';
      return { code: 0, signal: null, stdout: 'git version 2.39.5\n', stderr: '' };
    };
    expect(await isGitAvailable()).toBe(available);
    expect(fake.callsOf('plugin:shell|execute')).toHaveLength(calls);
  });

  it.each([
    [{ code: 1, stderr: 'fatal: bad\n' }, 'fatal: bad'],
    [{ code: 1, stderr: '' }, 'Git command failed'],
  ])('fails a run with its error text', async (result, text) => {
    fakeGit({ 'log': result });
    await expect(runGit(['log'], '/w')).rejects.toThrow(text);
  });

  it('scans the working copy into files with states and counts, staged counts winning', async () => {
    const fake = fakeGit({
      'status --porcelain -z --untracked-files=all': { code: 0, stdout: 'MM both.txt\0?? dir/new file.txt\0 D gone.txt\0UU conflict.txt\0' },
      'diff --numstat -z': { code: 0, stdout: '1\t1\tboth.txt\0' + '0\t3\tgone.txt\0' },
      'diff --cached --numstat -z': { code: 0, stdout: '5\t2\tboth.txt\0' },
    });
    const scan = await scanWorkingCopy('/w/proj/');
    expect(scan.files).toEqual([
      { path: '/w/proj/both.txt', relativePath: 'both.txt', name: 'both.txt', gitStatus: 'modified', diffStats: { additions: 5, deletions: 2 } },
      { path: '/w/proj/dir/new file.txt', relativePath: 'dir/new file.txt', name: 'new file.txt', gitStatus: 'untracked' },
      { path: '/w/proj/gone.txt', relativePath: 'gone.txt', name: 'gone.txt', gitStatus: 'deleted', diffStats: { additions: 0, deletions: 3 } },
    ]);
    expect(scan.states.get('conflict.txt')).toBe('unchanged');
    expect(fake.callsOf('plugin:shell|execute').slice(1).every((a) => (a.options as { cwd: string }).cwd === '/w/proj/')).toBe(true);
  });

  it('keeps the listing when the counts fail', async () => {
    fakeGit({
      'status --porcelain -z --untracked-files=all': { code: 0, stdout: ' M a\0' },
      'diff --numstat -z': { code: 128, stderr: 'boom' },
      'diff --cached --numstat -z': { code: 128, stderr: 'boom' },
    });
    expect((await scanWorkingCopy('/w')).files.map((f) => f.relativePath)).toEqual(['a']);
  });

  it('commits everything with the message as one argument', async () => {
    const fake = fakeGit({});
    await commitAll('/w', '-m "; rm -rf /');
    expect(fake.callsOf('plugin:shell|execute').slice(1).map((a) => a.args)).toEqual([
      ['add', '-A'],
      ['commit', '-m', '-m "; rm -rf /'],
    ]);
  });

  it('logs and passes on a failed commit', async () => {
    fakeGit({ 'commit -m x': { code: 1, stderr: 'Author identity unknown' } });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(commitAll('/w', 'x')).rejects.toThrow('Author identity unknown');
    expect(error).toHaveBeenCalledWith('Commit failed:', expect.any(Error));
  });
});
