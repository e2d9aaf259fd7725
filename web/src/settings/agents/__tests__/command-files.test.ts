import { installFakeNative } from '../../../test/fake-native';
import { HostService } from '../../../shell/native/host-service';
import { generateCommandFileContent, parseCommandFile } from '../command-file';
import { useCommandFilesStore } from '../command-files-store';

const HOME = '/home/ada';
const DIR = `${HOME}/.claude/commands`;

describe('command file front matter', () => {
  it.each([
    ['no front matter', 'just text', null],
    ['no closing fence', '---\ndescription: x\nbody', null],
    ['plain', '---\ndescription: Review it\n---\nDo the review', { description: 'Review it', prompt: 'Do the review' }],
    [
      'multi-line description joined',
      '---\ndescription: first\n  second\n\tthird\nmodel: x\n---\nP',
      { description: 'first second third', prompt: 'P', otherFrontMatter: ['model: x'] },
    ],
    [
      'argument hint and other keys kept raw',
      '---\nargument-hint: [file]\nallowed-tools: Bash(git diff:*),\n  Read\nmodel: opus\ndescription: d\n---\n\nbody\n',
      { argumentHint: '[file]', description: 'd', prompt: 'body', otherFrontMatter: ['allowed-tools: Bash(git diff:*),', '  Read', 'model: opus'] },
    ],
    ['empty description is absent', '---\ndescription:\n---\nx', { prompt: 'x' }],
  ])('%s', (_name, text, expected) => {
    const parsed = parseCommandFile(text, `${DIR}/review.md`);
    if (expected === null) expect(parsed).toBeNull();
    else {
      expect(parsed).toMatchObject({ name: '/review', filePath: `${DIR}/review.md`, ...expected });
      if (!('description' in expected)) expect(parsed).not.toHaveProperty('description');
    }
  });

  it.each([
    ['new command', { name: '/review', prompt: 'Look at the diff' }],
    ['with description', { name: '/review', prompt: 'Look', description: 'Reviews' }],
    [
      'edited file with other keys',
      { name: '/ship', prompt: 'Ship it\n\nnow', description: 'd', argumentHint: '<branch>', otherFrontMatter: ['allowed-tools: Bash(git push:*)', 'model: opus'] },
    ],
  ] as [string, Parameters<typeof generateCommandFileContent>[0]][])('round trips: %s', (_name, command) => {
    const text = generateCommandFileContent(command);
    const parsed = parseCommandFile(text, `${DIR}${command.name}.md`)!;
    expect(parsed.description).toBe(command.description ?? `${command.name} command`);
    expect(parsed.argumentHint).toBe(command.argumentHint);
    expect(parsed.otherFrontMatter).toEqual(command.otherFrontMatter);
    // Writing what was read gives the same text: the heading is not repeated.
    expect(generateCommandFileContent(parsed)).toBe(text);
    expect(text).toContain(`# Claude Command: ${command.name}\n\n${command.prompt}`);
  });
});

describe('command files store', () => {
  beforeEach(() => {
    localStorage.clear();
    HostService.resetOsForTests();
  });

  it('lists the folder, saves a new command and keeps the front matter of an edited one', async () => {
    const fake = installFakeNative({ home: HOME, platform: 'linux' });
    await HostService.initializeOs();
    fake.dirs.add(DIR);
    fake.files.set(`${DIR}/ship.md`, '---\ndescription: Ship\nargument-hint: <branch>\nallowed-tools: Bash(git push:*)\n---\nPush it');
    fake.files.set(`${DIR}/notes.txt`, 'not a command');
    fake.files.set(`${DIR}/broken.md`, 'no front matter');
    localStorage.setItem('tarvel-initialized', JSON.stringify({ commands: true }));
    const store = useCommandFilesStore.getState();
    await store.loadCommandFiles();
    expect(useCommandFilesStore.getState().commandFiles.map((c) => c.name)).toEqual(['/ship']);

    await store.saveCommand({ name: ' Review ', prompt: ' Check the diff ', description: '' });
    expect(fake.files.get(`${DIR}/review.md`)).toBe('---\ndescription: /review command\n---\n\n# Claude Command: /review\n\nCheck the diff');

    const ship = useCommandFilesStore.getState().commandFiles.find((c) => c.name === '/ship')!;
    await store.saveCommand({ name: 'ship', prompt: 'Push it now', description: 'Ship' }, ship);
    const text = fake.files.get(`${DIR}/ship.md`)!;
    expect(text).toContain('argument-hint: <branch>');
    expect(text).toContain('allowed-tools: Bash(git push:*)');
    expect(useCommandFilesStore.getState().commandFiles.map((c) => c.name)).toEqual(['/review', '/ship']);

    await store.deleteCommand(ship);
    expect(fake.files.has(`${DIR}/ship.md`)).toBe(false);
    expect(useCommandFilesStore.getState().commandFiles.map((c) => c.name)).toEqual(['/review']);
  });

  it.each([['../evil'], ['a/b'], ['/'], ['']])('refuses the command name %j', async (name) => {
    installFakeNative({ home: HOME, platform: 'linux' });
    await HostService.initializeOs();
    await expect(useCommandFilesStore.getState().saveCommand({ name, prompt: 'x' })).rejects.toThrow();
  });

  it('merges the preset commands only on the first load ever', async () => {
    const fake = installFakeNative({ home: HOME, platform: 'linux' });
    await HostService.initializeOs();
    const preset = parseCommandFile('---\ndescription: Commit\n---\nWrite a commit', `${DIR}/commit.md`)!;
    localStorage.setItem('tarvel-preload-config', JSON.stringify({ agents: [], commands: [preset], mcpServers: {} }));
    await useCommandFilesStore.getState().loadCommandFiles();
    expect(useCommandFilesStore.getState().commandFiles.map((c) => c.name)).toEqual(['/commit']);
    fake.dirs.add(DIR);
    await useCommandFilesStore.getState().loadCommandFiles();
    expect(useCommandFilesStore.getState().commandFiles).toEqual([]);
  });
});
