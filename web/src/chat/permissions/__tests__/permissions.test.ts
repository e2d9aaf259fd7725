// Permission records and the rules an "allow always" answer adds.
import { permissionRule, usePermissionStore } from '../permission-store';

const options = [{ id: '', optionId: 'allow', name: 'Allow', kind: 'allow_once' }];

describe('permission store', () => {
  beforeEach(() => usePermissionStore.getState().clearAll());

  it('keeps one open record per tool call and reopens it for a request asked again', () => {
    const s = () => usePermissionStore.getState();
    s().addPermission('t', options, 's1');
    s().addPermission('t', [], 's1');
    expect(s().permissions.t).toMatchObject({ isOpen: true, options, seq: 1 });
    s().closePermission('t');
    s().addPermission('t', options, 's1');
    expect(s().permissions.t).toMatchObject({ isOpen: true, seq: 2 });
  });

  it('closes every open record of a stopped session and no other', () => {
    const s = () => usePermissionStore.getState();
    s().addPermission('a', options, 's1');
    s().addPermission('b', options, 's2');
    s().closeSession('s1');
    expect([s().permissions.a.isOpen, s().permissions.b.isOpen]).toEqual([false, true]);
  });
});

describe('permissionRule: the exact path, command or host, and no rule for a web search', () => {
  it.each([
    ['execute', { rawInput: { command: 'npm install left-pad' } }, 'Bash(npm install left-pad)'],
    ['execute', { rawInput: { command: 'ls\nrm -rf /' } }, undefined],
    ['edit', { rawInput: { file_path: '/p/a.ts' } }, 'Edit(/p/a.ts)'],
    ['multiedit', { filePath: '/p/a.ts' }, 'Edit(/p/a.ts)'],
    ['write', { rawInput: { path: '/p/b.ts' } }, 'Write(/p/b.ts)'],
    ['read', { rawInput: { abs_path: '/p/c.ts', path: '/p/other' } }, 'Read(/p/c.ts)'],
    ['delete', { rawInput: { path: '/p/d' } }, 'Delete(/p/d)'],
    ['move', { rawInput: { from_path: '/p/a', toPath: '/p/b' } }, 'Move(/p/a, /p/b)'],
    ['fetch', { rawInput: { url: 'https://docs.example.org/a?b' } }, 'WebFetch(domain:docs.example.org)'],
    ['fetch', {}, undefined],
    ['web search', {}, undefined],
    ['edit', {}, undefined],
    ['think', { rawInput: { path: '/p' } }, undefined],
  ])('%s %j gives %s', (kind, call, rule) => {
    expect(permissionRule(kind, call as never)).toBe(rule);
  });
});
