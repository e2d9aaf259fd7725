// The files a session's snapshot store reads and writes besides its index: the content copies (its
// own, by digest, and the desktop's backups), and the workspace files the review puts back. Copies
// are read only from the store's folders, and workspace files are written or deleted only inside
// the workspace, so that an index or an event that names another path cannot make the store read
// or change files elsewhere.
import {
  calculateContentHash,
  confinedWorkspacePath,
  encodeProjectPath,
  getContentBackupPath,
  getFileHistoryDir,
  getSnapshotContentDir,
  getSnapshotDir,
  getSnapshotIndexPath,
  isInsideFolder,
  parentDir,
  resolveInWorkspace,
} from './snapshot-utils';
import { isNoSuchFile, type FileBridge } from './file-bridge';
import { copyCacheOf, type CopyCache } from './copy-cache';
import { noteReviewWrite } from './review-writes';

export interface Places {
  home: string;
  projectId: string;
  dir: string;
  contentDir: string;
  indexPath: string;
  historyDir: string;
}

export class StoreFiles {
  private places: Places | null = null;
  private readonly copies: CopyCache;

  // `chatSessions`: the other sessions of the chat, whose copies the chat's views read too.
  constructor(
    readonly workspacePath: string,
    readonly sessionId: string,
    readonly bridge: FileBridge,
    private readonly chatSessions: readonly string[] = [],
  ) {
    this.copies = copyCacheOf(bridge);
  }

  async where(): Promise<Places> {
    if (this.places) return this.places;
    const home = await this.bridge.homeDir();
    const projectId = await encodeProjectPath(this.workspacePath);
    this.places = {
      home,
      projectId,
      dir: getSnapshotDir(home, projectId, this.sessionId),
      contentDir: getSnapshotContentDir(home, projectId, this.sessionId),
      indexPath: getSnapshotIndexPath(home, projectId, this.sessionId),
      historyDir: getFileHistoryDir(home, projectId),
    };
    return this.places;
  }

  async ensureDirectory(path: string): Promise<void> {
    try {
      await this.bridge.createDirectory(path);
    } catch (error) {
      console.error(`[SnapshotUtils] Failed to create directory ${path}:`, error);
      throw error;
    }
  }

  // --- copies ------------------------------------------------------------------------------------

  // Text of a copy: only copies in the content folders of the chat's sessions or the desktop's
  // backup store.
  async readCopy(path: string): Promise<string> {
    if (!(await this.isAllowedCopy(path))) throw new Error(`[SnapshotService] Refusing to read a copy outside the snapshot store: ${path}`);
    const held = this.copies.get(path);
    if (held !== undefined) return held;
    const text = await this.bridge.readFile(path);
    this.copies.put(path, text);
    return text;
  }

  async isAllowedCopy(path: string): Promise<boolean> {
    const p = await this.where();
    if (isInsideFolder(p.contentDir, path) || isInsideFolder(p.historyDir, path)) return true;
    return this.chatSessions.some((id) => isInsideFolder(getSnapshotContentDir(p.home, p.projectId, id), path));
  }

  // Text of a copy, empty when there is none or it cannot be read (logged with `log` when given).
  async copyOrEmpty(path: string | undefined, log?: string): Promise<string> {
    if (!path) return '';
    try {
      return await this.readCopy(path);
    } catch (error) {
      if (log) console.error(log, error);
      return '';
    }
  }

  // Writes the content copy of a text unless it is there already. `stored`: the names in the
  // content folder when they were listed (one listing per snapshot instead of a question per copy).
  async storeCopy(text: string, stored?: Set<string>): Promise<{ hash: string; path: string }> {
    const p = await this.where();
    const hash = await calculateContentHash(text);
    const path = getContentBackupPath(hash, p.home, p.projectId, this.sessionId);
    const name = `${hash}.backup`;
    const there = stored ? stored.has(name) : await this.bridge.fileExists(path);
    if (!there) {
      // Marked before the write: another file of the snapshot with the same text waits for none.
      stored?.add(name);
      try {
        await this.bridge.writeFile(path, text);
      } catch (error) {
        stored?.delete(name);
        throw error;
      }
    }
    this.copies.put(path, text);
    return { hash, path };
  }

  // The names in the content folder, or undefined when they cannot be listed.
  async storedCopies(): Promise<Set<string> | undefined> {
    if (!this.bridge.listDirectory) return undefined;
    try {
      return new Set(await this.bridge.listDirectory((await this.where()).contentDir));
    } catch {
      return undefined;
    }
  }

  // --- workspace files ---------------------------------------------------------------------------

  // A workspace file's text, null when there is no such file. Read first and asked about only
  // when the read fails (a file that is there but cannot be read fails).
  async currentText(filePath: string): Promise<string | null> {
    const path = resolveInWorkspace(this.workspacePath, filePath);
    try {
      return await this.bridge.readFile(path);
    } catch (error) {
      if (!(await this.bridge.fileExists(path))) return null;
      throw error;
    }
  }

  // A workspace file's text, null when it is missing or cannot be read as text.
  async readableText(filePath: string): Promise<string | null> {
    try {
      return await this.currentText(filePath);
    } catch {
      return null;
    }
  }

  // What a file's diff shows as its new text: the file as it is now, else the entry's copy.
  async newText(filePath: string, copy: string | undefined): Promise<string> {
    return (await this.readableText(filePath)) ?? (await this.copyOrEmpty(copy));
  }

  // Writes a copy's text over a workspace file, creating its folder first when asked. A file that
  // holds that text already is left as it is: answers whether the file was written.
  async restoreFile(filePath: string, copyPath: string, createFolder: boolean): Promise<boolean> {
    const target = confinedWorkspacePath(this.workspacePath, filePath);
    const text = await this.readCopy(copyPath);
    if ((await this.readableText(target)) === text) return false;
    if (createFolder) await this.ensureDirectory(parentDir(target));
    try {
      await this.bridge.writeFile(target, text);
    } catch (error) {
      console.error(`[SnapshotUtils] Failed to copy ${copyPath} to ${target}:`, error);
      throw error;
    }
    // The watchers will report this write; the tracking knows it for the review's own.
    await noteReviewWrite(target, text);
    return true;
  }

  // Removes a workspace file when it is there; answers whether it was. The deletion itself is
  // asked, and only its "no such file" answers that the file is not there: `file_exists` answers
  // false also for a file it cannot look at (its folder cannot be searched), which would be taken
  // for removed and left behind. A deletion that fails otherwise fails the call, as a write that
  // fails does: the caller names the file, and its change stays waiting.
  async removeFile(filePath: string): Promise<boolean> {
    const target = confinedWorkspacePath(this.workspacePath, filePath);
    try {
      await this.bridge.deleteFile(target);
    } catch (error) {
      if (isNoSuchFile(error)) return false;
      console.error(`[SnapshotUtils] Failed to delete ${target}:`, error);
      throw error;
    }
    await noteReviewWrite(target, null);
    return true;
  }
}
