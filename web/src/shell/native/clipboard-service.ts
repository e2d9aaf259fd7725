// ClipboardService: clipboard reads through the program's commands, writes through the webview.
import { invoke } from './bridge';
import { HostService } from './host-service';

export class ClipboardService {
  static async readFilesFromClipboard(): Promise<string[]> {
    try {
      const paths = await invoke<string[] | null>('get_clipboard_files');
      if (!paths || paths.length === 0) return [];
      const kept: string[] = [];
      for (const path of paths) {
        try {
          if (await HostService.fileExists(path)) kept.push(path);
        } catch (error) {
          console.error(`处理文件 ${path} 失败:`, error);
        }
      }
      return kept;
    } catch {
      return [];
    }
  }

  static async readImageFromClipboard(): Promise<Uint8Array | null> {
    try {
      const bytes = await invoke<number[] | null>('get_clipboard_image');
      return bytes ? new Uint8Array(bytes) : null;
    } catch {
      return null;
    }
  }

  static async readTextFromClipboard(): Promise<string | null> {
    try {
      return await invoke<string>('get_clipboard_text');
    } catch {
      return null;
    }
  }

  static async writeText(text: string): Promise<void> {
    try {
      if (!navigator.clipboard?.writeText) throw new Error('Clipboard API not available');
      await navigator.clipboard.writeText(text);
    } catch (error) {
      console.error('❌ [ClipboardService] 剪贴板写入失败:', error);
      throw error;
    }
  }
}
