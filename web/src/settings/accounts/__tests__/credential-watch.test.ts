import { installFakeNative } from '../../../test/fake-native';
import { watchCredentialFolders } from '../credential-watch';

describe('credential folder watch', () => {
  it('reports changes in the folder, finds a folder made later, and stops', async () => {
    const fake = installFakeNative({ home: '/home/ada' });
    const existing = new Set(['/home/ada']);
    const watches = new Map<number, string>();
    let next = 1;
    fake.handlers['plugin:fs|watch'] = ({ paths }) => {
      const path = (paths as string[])[0];
      if (!existing.has(path)) throw `No such file or directory: ${path}`;
      watches.set(next, path);
      return next++;
    };
    fake.handlers['plugin:fs|unwatch'] = ({ rid }) => void watches.delete(rid as number);
    const rid = (path: string) => [...watches].find(([, p]) => p === path)?.[0];
    const changes = vi.fn();
    const stop = await watchCredentialFolders('claude-code', '/home/ada/', changes);
    expect([...watches.values()]).toEqual(['/home/ada']);

    // Something else in the home folder: nothing to re-read.
    fake.emit('fs-watch', { rid: rid('/home/ada'), kind: 'create', paths: ['/home/ada/notes.txt'] });
    expect(changes).not.toHaveBeenCalled();

    existing.add('/home/ada/.claude');
    fake.emit('fs-watch', { rid: rid('/home/ada'), kind: 'create', paths: ['/home/ada/.claude'] });
    await vi.waitFor(() => expect(changes).toHaveBeenCalledTimes(1));
    expect(rid('/home/ada/.claude')).toBeDefined();

    fake.emit('fs-watch', { rid: rid('/home/ada/.claude'), kind: 'modify', paths: ['/home/ada/.claude/settings.json'] });
    expect(changes).toHaveBeenCalledTimes(2);
    // Another window's or watcher's events are not ours.
    fake.emit('fs-watch', { rid: 999, kind: 'modify', paths: ['/home/ada/.claude/settings.json'] });
    expect(changes).toHaveBeenCalledTimes(2);

    stop();
    await vi.waitFor(() => expect(watches.size).toBe(0));
  });
});
