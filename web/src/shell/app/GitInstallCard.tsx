// The Git installation card in the lower right corner of every window. It shows what the native
// installer flow reports ("git-install-status"): checking, downloading, the installer being ready
// (with the button that launches it) and the installation running. On Linux, where Git comes
// from the distribution, a missing Git is shown with the packages to install instead.
import { useEffect, useRef, useState } from 'react';
import { AlertTriangle, Download, Loader2, RefreshCw, Settings } from 'lucide-react';
import { toast } from 'sonner';
import { invoke, listen } from '../native/bridge';
import { HostService } from '../native/host-service';
import { isGitAvailable } from '../../git/working-copy';

export interface GitInstallStatus {
  status: string;
  message: string;
  error?: string;
}

// Shown by this card only: Git is missing on a system whose package manager provides it.
export const MISSING_STATUS = 'missing';

// The native command's failure text already starts with it.
const LAUNCH_FAILED = '无法启动 Git 安装程序: ';

export const GIT_DOWNLOAD_PAGE = 'https://git-scm.com/download/win';
export const GIT_LINUX_PAGE = 'https://git-scm.com/download/linux';

export const LINUX_PACKAGES = [
  ['Debian, Ubuntu', 'sudo apt install git'],
  ['Fedora', 'sudo dnf install git'],
  ['Arch Linux', 'sudo pacman -S git'],
  ['openSUSE', 'sudo zypper install git'],
] as const;

const TITLES: Record<string, string> = {
  checking: 'Git 检查',
  downloading: 'Git 下载中',
  installer_ready: '需要安装 Git',
  installing: 'Git 安装中',
  [MISSING_STATUS]: '需要安装 Git',
};

function StatusIcon({ status }: { status: string }) {
  if (status === 'downloading') return <Download size={18} className="bounce" color="#60a5fa" />;
  if (status === 'installer_ready' || status === MISSING_STATUS) return <AlertTriangle size={18} color="#facc15" />;
  if (status === 'installing') return <Settings size={18} className="spin" color="#facc15" />;
  return <RefreshCw size={18} className="spin" color="#60a5fa" />;
}

function openOutside(url: string) {
  return (e: React.MouseEvent) => {
    e.preventDefault();
    void invoke('plugin:shell|open', { path: url }).catch((error) => console.error('[Git Install] Failed to open link:', error));
  };
}

export function GitInstallCard() {
  const [payload, setPayload] = useState<GitInstallStatus | null>(null);
  const [visible, setVisible] = useState(false);
  const [launching, setLaunching] = useState(false);
  // Guards the launch before the disabled button has rendered (two clicks in one frame).
  const launchingNow = useRef(false);

  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | null = null;
    listen<GitInstallStatus>('git-install-status', ({ payload: p }) => {
      if (!p || typeof p.status !== 'string') return;
      if (p.status === 'completed' || p.status === 'failed') {
        setVisible(false);
        setLaunching(false);
        launchingNow.current = false;
        return;
      }
      setPayload(p);
      setVisible(true);
    })
      .then((fn) => (live ? (unlisten = fn) : fn()))
      .catch(() => {});
    void HostService.checkGitInstallerReady()
      .then(async (ready) => {
        if (!live) return;
        if (ready) {
          setPayload({ status: 'installer_ready', message: 'Git 安装程序已就绪' });
          setVisible(true);
        } else if (HostService.getOsSync() === 'linux' && !(await isGitAvailable()) && live) {
          setPayload((p) => p ?? { status: MISSING_STATUS, message: '' });
          setVisible(true);
        }
      })
      .catch(() => {});
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);

  if (!visible || !payload) return null;
  const { status } = payload;

  const install = async () => {
    if (launchingNow.current) return;
    launchingNow.current = true;
    setLaunching(true);
    try {
      await HostService.installGit();
      setVisible(false);
    } catch (error) {
      console.error('[Git Install] Failed to launch installer:', error);
      const text = error instanceof Error ? error.message : String(error);
      toast.error(text.startsWith(LAUNCH_FAILED) ? text : `${LAUNCH_FAILED}${text}`);
    } finally {
      launchingNow.current = false;
      setLaunching(false);
    }
  };

  const linux = HostService.getOsSync() === 'linux';
  let text: React.ReactNode = payload.message;
  if (status === MISSING_STATUS) {
    text = (
      <>
        启动 Claude Code 需要 Git。请用发行版的软件包安装 Git，然后 <b>重启程序</b>：
        <ul className="git-card-packages">
          {LINUX_PACKAGES.map(([distro, command]) => (
            <li key={distro}>
              {distro}: <code>{command}</code>
            </li>
          ))}
        </ul>
        或者到{' '}
        <a href={GIT_LINUX_PAGE} onClick={openOutside(GIT_LINUX_PAGE)}>
          {GIT_LINUX_PAGE}
        </a>{' '}
        查看其他发行版。
      </>
    );
  } else if (status === 'installer_ready') {
    const page = linux ? GIT_LINUX_PAGE : GIT_DOWNLOAD_PAGE;
    text = (
      <>
        启动 Claude Code 需要安装 Git 后 <b>重启程序</b>，点击"安装"按钮继续。或者到{' '}
        <a href={page} onClick={openOutside(page)}>
          {page}
        </a>{' '}
        下载手动安装。
      </>
    );
  }

  return (
    <div className="git-install-card" data-testid="git-install-card" data-status={status}>
      <div className="git-card-head">
        <StatusIcon status={status} />
        <span className="git-card-title">{TITLES[status] ?? ''}</span>
      </div>
      <div className="git-card-text">{text}</div>
      {status === 'installer_ready' && (
        <button className="button git-card-install" disabled={launching} onClick={() => void install()} data-testid="git-card-install">
          {launching ? (
            <>
              <Loader2 size={14} className="spin" /> 启动中
            </>
          ) : (
            '安装'
          )}
        </button>
      )}
    </div>
  );
}
