// The update store and card over a stand-in desktop program: the command set by OS kind, the
// silent automatic check, the cached-installer shortcut, the card's order and its buttons.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installFakeNative } from '../../test/fake-native';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const available = (version: string, notes = 'Faster.') => ({
  updateAvailable: true,
  currentVersion: '0.11.1',
  latestVersion: version,
  updateInfo: { notes, version },
});
const downloaded = (version: string) => ({
  available: true,
  version,
  file_path: 'managed',
  file_size: 10,
  download_time: '2026-01-01T00:00:00+00:00',
  message: 'Update downloaded and ready for installation',
});
const nothing = { available: false, version: '0.11.1', file_path: null, file_size: null, download_time: null, message: 'No update downloaded' };

async function load(platform = 'linux') {
  vi.resetModules();
  const fake = installFakeNative({ platform });
  const host = await import('../../shell/native/host-service');
  host.HostService.resetOsForTests();
  await host.HostService.initializeOs();
  const store = await import('../updater-store');
  const card = await import('../UpdateCard');
  return { fake, ...store, ...card };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const settle = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

describe('update store', () => {
  it.each([
    ['linux', 'check_for_updates', 'download_update_background'],
    ['windows', 'check_for_updates_windows', 'download_update_background_windows'],
  ])('on %s checks with %s and downloads with %s right after', async (platform, check, download) => {
    const { fake, useUpdaterStore } = await load(platform);
    fake.handlers[check] = () => available('0.12.0');
    fake.handlers[download] = () => downloaded('0.12.0');
    const result = await useUpdaterStore.getState().checkForUpdates();
    expect(result.latestVersion).toBe('0.12.0');
    await vi.waitFor(() => expect(useUpdaterStore.getState().backgroundDownloadComplete).toBe(true));
    expect(fake.calls.map((c) => c.command)).toEqual([check, download]);
  });

  it('takes a cached installer without downloading, and answers a second check during a download from memory', async () => {
    const { fake, useUpdaterStore } = await load('windows');
    fake.handlers.check_for_updates_windows = () => available('0.12.0', 'Previously downloaded update ready for installation');
    fake.handlers.get_downloaded_update_info = () => downloaded('0.12.0');
    await useUpdaterStore.getState().checkForUpdates();
    expect(useUpdaterStore.getState()).toMatchObject({ backgroundDownloadComplete: true, downloadedUpdateInfo: downloaded('0.12.0') });
    expect(fake.callsOf('download_update_background_windows')).toHaveLength(0);

    useUpdaterStore.getState().resetState();
    const gate = deferred<unknown>();
    fake.handlers.check_for_updates_windows = () => available('0.12.1');
    fake.handlers.download_update_background_windows = () => gate.promise;
    const first = await useUpdaterStore.getState().checkForUpdates();
    const second = await useUpdaterStore.getState().checkForUpdates();
    expect(second).toBe(first);
    expect(fake.callsOf('check_for_updates_windows')).toHaveLength(2);
    gate.resolve(downloaded('0.12.1'));
  });

  it('keeps native failure texts in error as they are, and rethrows', async () => {
    const { fake, useUpdaterStore } = await load();
    fake.handlers.check_for_updates = () => {
      throw 'Failed to check for updates: connection refused';
    };
    await expect(useUpdaterStore.getState().checkForUpdates()).rejects.toBe('Failed to check for updates: connection refused');
    expect(useUpdaterStore.getState()).toMatchObject({ isChecking: false, error: 'Failed to check for updates: connection refused' });
  });

  it('gives up on an install that neither restarts nor answers within 5 s', async () => {
    const { fake, useUpdaterStore } = await load();
    vi.useFakeTimers();
    fake.handlers.install_downloaded_update = () => new Promise(() => {});
    const install = useUpdaterStore.getState().installFromCache();
    const failed = expect(install).rejects.toThrow('Restart timeout - app may have failed to restart');
    await vi.advanceTimersByTimeAsync(5000);
    await failed;
    expect(useUpdaterStore.getState()).toMatchObject({ isInstalling: false, error: 'Restart timeout - app may have failed to restart' });
  });

  it('checks silently 10 s after start-up, after reading the slot', async () => {
    const { fake, useUpdaterStore, UpdateCard } = await load();
    vi.useFakeTimers();
    fake.handlers.get_downloaded_update_info = () => nothing;
    fake.handlers.check_for_updates = () => available('0.12.0');
    fake.handlers.download_update_background = () => downloaded('0.12.0');
    render(<UpdateCard />);
    useUpdaterStore.getState().initializeAutoCheck();
    await vi.advanceTimersByTimeAsync(9_999);
    expect(fake.calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(fake.calls.map((c) => c.command)).toEqual(['get_downloaded_update_info', 'check_for_updates', 'download_update_background']);
    expect(useUpdaterStore.getState().backgroundDownloadComplete).toBe(true);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('update card', () => {
  it('shows checking, downloading and the restart prompt in order; Not Now holds for that version only', async () => {
    const { fake, useUpdaterStore, UpdateCard } = await load();
    const check = deferred<unknown>();
    const download = deferred<unknown>();
    fake.handlers.check_for_updates = () => check.promise;
    fake.handlers.download_update_background = () => download.promise;
    render(<UpdateCard />);
    let done: Promise<unknown> = Promise.resolve();
    act(() => {
      done = useUpdaterStore.getState().checkForUpdates({ source: 'manual' });
    });
    expect(screen.getByText('Checking for Updates...')).toBeTruthy();
    await act(async () => check.resolve(available('1.2.0')));
    await done;
    expect(screen.getByText('Downloading Updates...')).toBeTruthy();
    await act(async () => download.resolve(downloaded('1.2.0')));
    await settle();
    expect(screen.getByRole('dialog', { name: 'Update Available' })).toBeTruthy();
    expect(screen.getByText('A new version is available. Restart the app to update.')).toBeTruthy();
    fireEvent.click(screen.getByText('Not Now'));
    expect(screen.queryByRole('dialog')).toBeNull();

    // The same version again: nothing is downloaded twice, the prompt stays dismissed.
    fake.handlers.check_for_updates = () => available('1.2.0');
    await act(async () => void (await useUpdaterStore.getState().checkForUpdates({ source: 'manual' })));
    await settle();
    expect(fake.callsOf('download_update_background')).toHaveLength(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    // A newer one is downloaded although 1.2.0 lies ready, and prompts again.
    fake.handlers.check_for_updates = () => available('1.2.1');
    fake.handlers.download_update_background = () => downloaded('1.2.1');
    await act(async () => void (await useUpdaterStore.getState().checkForUpdates({ source: 'manual' })));
    await settle();
    expect(fake.callsOf('download_update_background')).toHaveLength(2);
    expect(screen.getByRole('dialog', { name: 'Update Available' })).toBeTruthy();
  });

  it('Restart Now installs; a failure is alerted with the retry hint', async () => {
    const { fake, useUpdaterStore, UpdateCard } = await load();
    useUpdaterStore.setState({ updateCheckSource: 'manual', backgroundDownloadComplete: true, downloadedUpdateInfo: downloaded('1.2.0') });
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    fake.handlers.install_downloaded_update = () => {
      throw 'No update downloaded. Please download the update first using download_update_background.';
    };
    render(<UpdateCard />);
    await act(async () => fireEvent.click(screen.getByText('Restart Now')));
    await settle();
    expect(fake.callsOf('install_downloaded_update')).toHaveLength(1);
    expect(alert).toHaveBeenCalledWith(
      'Failed to install update: No update downloaded. Please download the update first using download_update_background.\n\nPlease try clicking "Restart Now" again, or restart the app manually to apply the update.',
    );
    expect(screen.getByText('Restart Now')).toBeTruthy();
  });

  it('tells of no update once per manual check, and stays silent for automatic ones', async () => {
    const { fake, useUpdaterStore, UpdateCard } = await load();
    fake.handlers.check_for_updates = () => ({ updateAvailable: false, currentVersion: '0.11.1', latestVersion: '0.11.1', updateInfo: null });
    render(<UpdateCard />);
    await act(async () => void (await useUpdaterStore.getState().checkForUpdates({ source: 'auto' })));
    expect(screen.queryByRole('dialog')).toBeNull();
    await act(async () => void (await useUpdaterStore.getState().checkForUpdates({ source: 'manual' })));
    expect(screen.getByText('You are using the latest version.')).toBeTruthy();
    fireEvent.click(screen.getByText('OK'));
    expect(screen.queryByRole('dialog')).toBeNull();
    await act(async () => void (await useUpdaterStore.getState().checkForUpdates({ source: 'manual' })));
    expect(screen.getByRole('dialog', { name: 'No Update Available' })).toBeTruthy();
  });
});
