// The command files of ~/.claude/commands: loaded at start-up, when the "Commands" tab is shown
// and after every save or delete there. The composer's slash list reads this store.
import { create } from 'zustand';
import { HostService } from '../../shell/native/host-service';
import { PreloadService, type PresetCommand } from '../../shell/presets/preload-service';
import { ClaudeConfigService } from './claude-config-service';
import { generateCommandFileContent, type CommandFile } from './command-file';

interface CommandFilesState {
  commandFiles: CommandFile[];
  isLoading: boolean;
  error: string | null;
  loadCommandFiles(): Promise<void>;
  clearError(): void;
  // Writes the command (its own file when edited, else "<name>.md" in the commands folder).
  saveCommand(input: CommandInput, edited?: CommandFile): Promise<CommandFile>;
  deleteCommand(command: CommandFile): Promise<void>;
}

export interface CommandInput {
  name: string;
  prompt: string;
  description?: string;
}

export const normalizeCommandName = (name: string) => {
  const n = name.trim().toLowerCase();
  return n.startsWith('/') ? n : `/${n}`;
};

const isCommandFile = (c: PresetCommand): c is PresetCommand & CommandFile => typeof (c as { prompt?: unknown }).prompt === 'string';

export const useCommandFilesStore = create<CommandFilesState>((set, get) => ({
  commandFiles: [],
  isLoading: false,
  error: null,
  async loadCommandFiles() {
    set({ isLoading: true, error: null });
    try {
      const files = await ClaudeConfigService.getInstance().getGlobalClaudeCommands();
      let list: CommandFile[] = files;
      if (!PreloadService.isTypeInitialized('commands')) {
        list = PreloadService.mergeCommands(files.map((f) => f as PresetCommand & CommandFile)).filter(isCommandFile);
        PreloadService.setTypeInitialized('commands');
      }
      set({ commandFiles: list, isLoading: false });
    } catch (error) {
      console.error('[CommandFiles] Failed to load command files:', error);
      set({ isLoading: false, error: error instanceof Error && error.message ? error.message : 'Failed to load command files' });
    }
  },
  clearError() {
    set({ error: null });
  },
  async saveCommand(input, edited) {
    const name = normalizeCommandName(input.name);
    if (name === '/' || !/^\/[\w.-]+$/.test(name)) throw new Error('The command name may hold only letters, digits, "-", "_" and "."');
    const folder = await ClaudeConfigService.getInstance().getGlobalClaudeCommandsPath();
    const sep = HostService.getOsSync() === 'windows' ? '\\' : '/';
    const path = edited?.filePath ?? `${folder}${sep}${name.slice(1)}.md`;
    const command = {
      name,
      prompt: input.prompt.trim(),
      description: input.description?.trim() || undefined,
      argumentHint: edited?.argumentHint,
      otherFrontMatter: edited?.otherFrontMatter,
    };
    if (!edited && !(await HostService.fileExists(folder))) await HostService.createDirectory(folder);
    await HostService.writeFileContent(path, generateCommandFileContent(command));
    await get().loadCommandFiles();
    return get().commandFiles.find((c) => c.filePath === path) ?? { ...command, content: command.prompt, filePath: path };
  },
  async deleteCommand(command) {
    await HostService.deleteFile(command.filePath);
    await get().loadCommandFiles();
  },
}));
