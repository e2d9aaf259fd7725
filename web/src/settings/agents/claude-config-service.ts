// Reads Claude Code's own files: the global configuration (~/.claude.json) and the command folder
// (~/.claude/commands). Missing or broken files give empty results, never errors.
import { HostService } from '../../shell/native/host-service';
import { parseCommandFile, type CommandFile } from './command-file';

const trimSlash = (path: string) => path.replace(/[\\/]+$/, '');

export class ClaudeConfigService {
  private static instance: ClaudeConfigService | null = null;

  static getInstance(): ClaudeConfigService {
    if (!ClaudeConfigService.instance) ClaudeConfigService.instance = new ClaudeConfigService();
    return ClaudeConfigService.instance;
  }

  private sep(): string {
    return HostService.getOsSync() === 'windows' ? '\\' : '/';
  }

  async getGlobalClaudeConfigPath(): Promise<string> {
    return `${trimSlash(await HostService.getHomeDir())}${this.sep()}.claude.json`;
  }

  async getGlobalClaudeCommandsPath(): Promise<string> {
    const sep = this.sep();
    return `${trimSlash(await HostService.getHomeDir())}${sep}.claude${sep}commands`;
  }

  async readJsonFile<T = Record<string, unknown>>(path: string): Promise<T | null> {
    try {
      if (!(await HostService.fileExists(path))) return null;
      const text = await HostService.readFileContent(path);
      if (!text.trim()) return null;
      return JSON.parse(text) as T;
    } catch (error) {
      console.warn(`[ClaudeConfigService] 读取 JSON 文件失败 ${path}:`, error);
      return null;
    }
  }

  async readGlobalClaudeConfig(): Promise<Record<string, unknown> | null> {
    return this.readJsonFile(await this.getGlobalClaudeConfigPath());
  }

  async getGlobalMcpServers(): Promise<Record<string, unknown>> {
    const servers = (await this.readGlobalClaudeConfig())?.mcpServers;
    return servers && typeof servers === 'object' && !Array.isArray(servers) ? (servers as Record<string, unknown>) : {};
  }

  async getGlobalClaudeCommands(): Promise<CommandFile[]> {
    try {
      const folder = await this.getGlobalClaudeCommandsPath();
      if (!(await HostService.fileExists(folder))) return [];
      const entries = await HostService.readDir(folder);
      const commands: CommandFile[] = [];
      for (const entry of entries) {
        if (entry.isDirectory || !entry.name.endsWith('.md')) continue;
        const path = `${folder}${this.sep()}${entry.name}`;
        try {
          const parsed = parseCommandFile(await HostService.readFileContent(path), path);
          if (parsed) commands.push(parsed);
          else console.warn(`[ClaudeConfigService] 解析 Command 文件失败 ${entry.name}:`, 'not a command file');
        } catch (error) {
          console.warn(`[ClaudeConfigService] 解析 Command 文件失败 ${entry.name}:`, error);
        }
      }
      return commands.sort((a, b) => a.name.localeCompare(b.name));
    } catch (error) {
      console.error('[ClaudeConfigService] 获取全局 Claude Commands 失败:', error);
      return [];
    }
  }
}
