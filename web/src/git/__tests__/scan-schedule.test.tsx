import { act, cleanup, render } from '@testing-library/react';
import { installFakeNative } from '../../test/fake-native';

// Lets promise chains run while the timers are fake.
const settle = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

// Mounts a view on useGitStatus over "/w" and counts the status listings it runs.
async function mountScanner() {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  const fake = installFakeNative();
  let scans = 0;
  fake.handlers['plugin:shell|execute'] = ({ args }) => {
    if ((args as string[])[0] === 'status') scans++;
    return { code: 0, signal: null, stdout: '', stderr: '' };
  };
  vi.resetModules();
  const { useGitStatus } = await import('../use-git-status');
  const { useTreeRefreshOnRound } = await import('../../panel/filetree/tree-tracking');
  const { appEvents } = await import('../../shell/app/app-events');
  // The commit view's scanner beside the file-tree column's reload after a round.
  function Probe() {
    useGitStatus('/w');
    useTreeRefreshOnRound();
    return null;
  }
  const view = render(<Probe />);
  const flush = async (ms = 0) => {
    await act(async () => {
      await settle();
      await vi.advanceTimersByTimeAsync(ms);
      await settle();
    });
  };
  await flush();
  await flush();
  return { fake, appEvents, flush, view, scans: () => scans };
}

describe('working-copy scan schedule', () => {
  it.each([
    ['a file-tree refresh', 'filetree:refresh', 800],
    ['the window regaining focus', 'window:focus', 500],
    ['a finished agent round (through a file-tree refresh)', 'chat:round-complete', 800],
    ['a restored checkpoint (through a file-tree refresh)', 'chat:checkpoint-restored', 800],
  ])('rescans after %s', async (_name, event, delay) => {
    const { appEvents, flush, scans } = await mountScanner();
    expect(scans()).toBe(1);
    act(() => appEvents.emit(event));
    await flush(delay - 1);
    expect(scans()).toBe(1);
    await flush(1);
    expect(scans()).toBe(2);
  });

  it.each([
    [{ filePath: '/w/src/a.ts', success: true }, 2],
    [{ filePath: '/elsewhere/a.ts', success: true }, 1],
    [{ filePath: '/w/src/a.ts', success: false }, 1],
  ])('answers file-deleted %j', async (payload, expected) => {
    const { fake, flush, scans } = await mountScanner();
    act(() => fake.emit('file-deleted', payload));
    await flush(299);
    expect(scans()).toBe(1);
    await flush(1);
    expect(scans()).toBe(expected);
  });

  it('gives the deletions of one moment one scan, and a later deletion its own', async () => {
    const { fake, flush, scans } = await mountScanner();
    act(() => {
      for (let i = 0; i < 500; i++) fake.emit('file-deleted', { filePath: `/w/f${i}.txt`, success: true });
    });
    await flush(300);
    expect(scans()).toBe(2);
    act(() => fake.emit('file-deleted', { filePath: '/w/g.txt', success: true }));
    await flush(300);
    expect(scans()).toBe(3);
  });

  it('rescans every ten seconds and stops when unmounted', async () => {
    const { flush, scans, view } = await mountScanner();
    await flush(10_000);
    await flush(10_000);
    expect(scans()).toBe(3);
    view.unmount();
    await flush(30_000);
    expect(scans()).toBe(3);
  });
});
