// ClipboardService: clipboard reads through the program's commands, writes through the webview.
import { invoke } from './bridge';
import { HostService } from './host-service';
import type { ClipboardImage } from '../../chat/composer/clipboard-image';

// The native reply for the clipboard's image: its size and the image encoded as PNG, in base64.
interface NativeClipboardImage {
  width: number;
  height: number;
  png: string;
}

function fromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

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

  static async readImageFromClipboard(): Promise<ClipboardImage | null> {
    try {
      const image = await invoke<NativeClipboardImage | null>('get_clipboard_image');
      if (!image || typeof image.png !== 'string') return null;
      return { width: image.width, height: image.height, bytes: fromBase64(image.png) };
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
