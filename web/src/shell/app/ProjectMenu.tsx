// The project menu of the title bar: the current project's actions, new window, open project,
// the three most recent projects, the About box and the update entry.
import { useEffect, useState } from 'react';
import { ChevronDown, Folder } from 'lucide-react';
import { toast } from 'sonner';
import { ClipboardService } from '../native/clipboard-service';
import { HostService } from '../native/host-service';
import { useRecentStore } from '../stores/recent-store';
import { useWindowsStore } from '../stores/windows-store';
import { useWorkspaceStore } from '../stores/workspace-store';
import { detectTools, openTool, type ExternalTool } from './external-tools';
import { DropdownMenu, MenuItem, MenuLabel, MenuSeparator } from './Menu';
import { displayPath } from './path-display';
import { UpdateMenuEntry } from '../../update/UpdateEntry';

export async function openProjectFromDialog(): Promise<void> {
  const folder = await HostService.openFolderDialog();
  if (!folder) return;
  openProject(folder);
}

export function openProject(path: string): void {
  useWorkspaceStore.getState().setCurrentWorkspace(path);
  useRecentStore.getState().addRecentProject(path);
}

export async function openNewWindow(): Promise<void> {
  const label = await HostService.createWindow();
  useWindowsStore.getState().updateWindow({ label });
}

const fileManagerEntry = (os: string) =>
  os === 'windows' ? 'Open in File Explorer' : os === 'macos' ? 'Open in Finder' : 'Open in File Manager';

export function ProjectMenu() {
  const workspace = useWorkspaceStore((s) => s.currentWorkspace);
  const workspaceName = useWorkspaceStore((s) => s.workspaceName);
  const recentProjects = useRecentStore((s) => s.recentProjects);
  const [tools, setTools] = useState<ExternalTool[]>([]);
  const os = HostService.getOsSync();

  useEffect(() => {
    let live = true;
    detectTools(os).then((t) => live && setTools(t));
    return () => {
      live = false;
    };
  }, [os]);

  const recent = recentProjects.slice().sort((a, b) => b.lastOpened - a.lastOpened).slice(0, 3);

  const copyPath = () =>
    ClipboardService.writeText(workspace)
      .then(() => toast('Path copied'))
      .catch((error) => {
        console.error('复制路径失败:', error);
        toast('Copy failed');
      });

  return (
    <DropdownMenu
      label="Project menu"
      className="project-menu"
      trigger={
        <>
          <span className="project-name">{workspaceName}</span>
          <ChevronDown size={12} />
        </>
      }
    >
      {(close) => (
        <>
          {workspace && (
            <>
              <MenuLabel>CURRENT PROJECT</MenuLabel>
              <div className="menu-current" title={workspace}>
                <Folder size={14} />
                <div>
                  <div className="menu-current-name">{workspaceName || displayPath(workspace)}</div>
                  <div className="menu-current-path">{displayPath(workspace)}</div>
                </div>
              </div>
              <div className="menu-sub">
                <MenuItem onSelect={() => (close(), copyPath())}>Copy Path</MenuItem>
                <MenuSeparator />
                <MenuItem
                  onSelect={() => {
                    close();
                    HostService.openInFinder(workspace).catch(() => {});
                  }}
                >
                  {fileManagerEntry(os)}
                </MenuItem>
                {tools.map((tool) => (
                  <MenuItem
                    key={tool.name}
                    onSelect={() => {
                      close();
                      openTool(tool, workspace, os).catch((error) => {
                        console.error('Failed to open in IDE:', error);
                        toast('Failed to open in IDE');
                      });
                    }}
                  >
                    {tool.name}
                  </MenuItem>
                ))}
              </div>
              <MenuSeparator />
            </>
          )}
          <MenuItem onSelect={() => (close(), void openNewWindow())}>New Window</MenuItem>
          <MenuItem onSelect={() => (close(), void openProjectFromDialog().catch(() => {}))}>Open Project</MenuItem>
          {recent.length > 0 && (
            <>
              <MenuSeparator />
              <MenuLabel>RECENT PROJECTS</MenuLabel>
              {recent.map((p) => (
                <MenuItem key={p.id} onSelect={() => (close(), openProject(p.path))}>
                  <span className="menu-recent-name">{p.name}</span>
                  <span className="menu-recent-path">{displayPath(p.path, 25)}</span>
                </MenuItem>
              ))}
            </>
          )}
          <MenuSeparator />
          <MenuItem
            onSelect={() => {
              close();
              HostService.showAboutDialog().catch(() => {});
            }}
          >
            About Quarn
          </MenuItem>
          <UpdateMenuEntry close={close} />
        </>
      )}
    </DropdownMenu>
  );
}
