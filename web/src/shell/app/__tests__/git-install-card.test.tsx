import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { installFakeNative, settle, type FakeNative } from '../../../test/fake-native';

afterEach(cleanup);

async function mountCard(options: { platform?: string; ready?: boolean; gitRuns?: boolean; seed?: (f: FakeNative) => void }) {
  const fake = installFakeNative({ platform: options.platform ?? 'windows' });
  fake.handlers.check_git_installer_ready = () => options.ready ?? false;
  fake.handlers['plugin:shell|execute'] = () => ({ code: options.gitRuns === false ? 127 : 0, stdout: '', stderr: '' });
  options.seed?.(fake);
  vi.resetModules();
  const { HostService } = await import('../../native/host-service');
  await HostService.initializeOs();
  const { GitInstallCard } = await import('../GitInstallCard');
  await act(async () => {
    render(<GitInstallCard />);
    await settle();
  });
  return fake;
}

const card = () => screen.queryByTestId('git-install-card');

describe('Git installation card', () => {
  it('shows at once when the installer is ready at mount', async () => {
    await mountCard({ ready: true });
    expect(card()?.getAttribute('data-status')).toBe('installer_ready');
    expect(screen.getByText('需要安装 Git')).toBeTruthy();
    expect(screen.getByText('https://git-scm.com/download/win')).toBeTruthy();
  });

  it.each([
    ['checking', '正在检查 Git 是否已安装...', 'Git 检查'],
    ['downloading', '正在下载 Git 安装程序 (58 MB)...', 'Git 下载中'],
    ['installing', '等待Git安装完成，请稍候...', 'Git 安装中'],
  ])('shows the %s status with its title and message', async (status, message, title) => {
    const fake = await mountCard({});
    expect(card()).toBeNull();
    act(() => fake.emit('git-install-status', { status, message }));
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText(message)).toBeTruthy();
    expect(screen.queryByText('安装')).toBeNull();
  });

  it.each(['completed', 'failed'])('hides on %s without showing its text', async (status) => {
    const fake = await mountCard({ ready: true });
    act(() => fake.emit('git-install-status', { status, message: 'Git 检查或安装失败', error: 'x' }));
    expect(card()).toBeNull();
    expect(screen.queryByText('Git 检查或安装失败')).toBeNull();
  });

  it('launches the installer once for two quick clicks and hides when it returns', async () => {
    let finish: () => void = () => {};
    const fake = await mountCard({ ready: true, seed: (f) => (f.handlers.install_git = () => new Promise<null>((r) => (finish = () => r(null)))) });
    const button = screen.getByTestId('git-card-install') as HTMLButtonElement;
    act(() => {
      fireEvent.click(button);
      fireEvent.click(button);
    });
    expect(button.disabled).toBe(true);
    expect(button.textContent).toContain('启动中');
    await act(async () => {
      finish();
      await settle();
    });
    expect(fake.callsOf('install_git')).toHaveLength(1);
    expect(card()).toBeNull();
  });

  it('keeps the card when the launch fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await mountCard({ ready: true, seed: (f) => (f.handlers.install_git = () => Promise.reject('无法启动 Git 安装程序: denied')) });
    await act(async () => {
      fireEvent.click(screen.getByTestId('git-card-install'));
      await settle();
    });
    expect(card()).not.toBeNull();
    expect((screen.getByTestId('git-card-install') as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    ['linux', false, 'missing'],
    ['linux', true, null],
    ['windows', false, null],
  ])('on %s with git running=%s shows %s', async (platform, gitRuns, status) => {
    await mountCard({ platform, gitRuns });
    expect(card()?.getAttribute('data-status') ?? null).toBe(status);
    if (status === 'missing') {
      expect(screen.getByText('sudo apt install git')).toBeTruthy();
      expect(screen.queryByTestId('git-card-install')).toBeNull();
    }
  });
});
