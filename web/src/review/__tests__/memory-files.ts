// An in-memory folder tree behind the snapshot store's FileBridge, with the native commands'
// rules and texts: writing needs the parent folder, deleting a missing file fails, reading one
// fails, and nothing below a folder without search permission can be looked at or changed.
import type { FileBridge } from '../store/file-bridge';
import { encodeProjectPath } from '../store/snapshot-utils';
import { SnapshotService } from '../store/snapshot-service';

export const HOME = '/h';
export const WS = '/w';
export const SID = 's1';

// Backup names are unique in the page, as the desktop's are (it never reuses a backup's name), so
// that copies a test's page read earlier are never mistaken for another tree's.
let backups = 0;

// A file's stamp, made from its content (a write of other bytes changes it), as every write changes
// the desktop's.
function stampOf(v: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < v.length; i++) h = Math.imul(h ^ v.charCodeAt(i), 0x01000193) >>> 0;
  return `${v.length}:${h.toString(16)}`;
}

export class MemoryFiles implements FileBridge {
  files = new Map<string, string>();
  dirs: Set<string>;
  writes: string[] = [];
  reads: string[] = [];
  stamps: string[] = [];
  // Folders without search permission (`chmod a-x`), as a user without the right to pass them
  // meets them: what lies below one cannot be read, written or removed ("Permission denied (os
  // error 13)"), and `file_exists` answers false for it, as the desktop's does for every failure
  // to look.
  unsearchable = new Set<string>();

  constructor(
    readonly home = HOME,
    readonly ws = WS,
  ) {
    this.dirs = new Set(['/', home, ws]);
  }

  private parentOf(p: string) {
    const i = p.lastIndexOf('/');
    return i <= 0 ? '/' : p.slice(0, i);
  }
  private denied(p: string) {
    for (const d of this.unsearchable) if (p.startsWith(`${d}/`)) return true;
    return false;
  }
  async readFile(p: string) {
    this.reads.push(p);
    if (this.denied(p)) throw `Failed to read file ${p}: Permission denied (os error 13)`;
    const v = this.files.get(p);
    if (v === undefined) throw `Failed to read file ${p}: No such file or directory`;
    return v;
  }
  // Another writer that comes in right after a write, before the writer can ask anything more.
  afterWrite?: (p: string) => void;

  // Answers the stamp of what it wrote, as the desktop's write_file does.
  async writeFile(p: string, content: string) {
    if (this.denied(p)) throw `Failed to write file ${p}: Permission denied (os error 13)`;
    if (!this.dirs.has(this.parentOf(p))) throw `Failed to write file ${p}: No such file or directory`;
    this.writes.push(p);
    this.files.set(p, content);
    const stamp = stampOf(content);
    this.afterWrite?.(p);
    return stamp;
  }
  async fileExists(p: string) {
    if (this.denied(p)) return false;
    return this.files.has(p) || this.dirs.has(p);
  }
  async createDirectory(p: string) {
    if (this.denied(p)) throw `Failed to create directory ${p}: Permission denied (os error 13)`;
    let cur = p;
    while (cur && cur !== '/' && !this.dirs.has(cur)) {
      this.dirs.add(cur);
      cur = this.parentOf(cur);
    }
  }
  async deleteFile(p: string) {
    if (this.denied(p)) throw `Failed to delete file ${p}: Permission denied (os error 13)`;
    if (!this.files.delete(p)) throw `Failed to delete file ${p}: No such file or directory (os error 2)`;
  }
  async homeDir() {
    return this.home;
  }
  async fileStamp(p: string) {
    this.stamps.push(p);
    if (this.denied(p)) return Promise.reject(`Failed to get file stamp ${p}: Permission denied (os error 13)`);
    const v = this.files.get(p);
    if (v === undefined) return this.dirs.has(p) ? Promise.reject(`Failed to get file stamp ${p}: Is a directory (os error 21)`) : null;
    return stampOf(v);
  }
  async listDirectory(p: string) {
    if (!this.dirs.has(p)) throw `Failed to read directory ${p}: No such file or directory`;
    const names = new Set<string>();
    for (const key of [...this.files.keys(), ...this.dirs]) if (key !== p && this.parentOf(key) === p) names.add(key.slice(p.length + 1));
    return [...names];
  }

  // The same files, as a page started anew sees them: what was written to them by hand meanwhile
  // is read, not what this page knew of them.
  reopened(): MemoryFiles {
    const again = new MemoryFiles(this.home, this.ws);
    again.files = this.files;
    again.dirs = this.dirs;
    again.unsearchable = this.unsearchable;
    return again;
  }

  // The native file commands, for a fake desktop.
  handlers(): Record<string, (args: Record<string, unknown>) => unknown> {
    return {
      read_file: (a) => this.readFile(a.filePath as string),
      write_file: (a) => this.writeFile(a.filePath as string, a.content as string),
      delete_file: (a) => this.deleteFile(a.filePath as string),
      file_exists: (a) => this.fileExists(a.path as string),
      create_directory: (a) => this.createDirectory(a.dirPath as string),
      read_directory_async: (a) => this.listDirectory(a.dirPath as string),
      get_file_stamp: (a) => this.fileStamp(a.filePath as string),
    };
  }

  // The workspace as { relative path: text }.
  tree(): Record<string, string> {
    const out: Record<string, string> = {};
    for (const [p, v] of this.files) if (p.startsWith(`${this.ws}/`)) out[p.slice(this.ws.length + 1)] = v;
    return out;
  }

  seed(tree: Record<string, string>) {
    for (const [rel, text] of Object.entries(tree)) {
      const p = `${this.ws}/${rel}`;
      void this.createDirectory(this.parentOf(p));
      this.files.set(p, text);
    }
  }

  // A copy of `text` in the desktop's backup store, as a watcher keeps what a file held before it
  // saw the file change.
  async desktopCopy(text: string, sessionId = SID): Promise<string> {
    const dir = `${this.home}/.quarn/projects/${await encodeProjectPath(this.ws)}/fileHistory/${sessionId}/object/w`;
    await this.createDirectory(dir);
    const copy = `${dir}/BACKUP_${++backups}.txt`;
    this.files.set(copy, text);
    return copy;
  }

  // What the desktop does before an agent's write: a copy of the current content in its own
  // backup store, or "" for a file that does not exist yet.
  async desktopBackup(rel: string, sessionId = SID): Promise<string> {
    const p = `${this.ws}/${rel}`;
    const text = this.files.get(p);
    if (text === undefined) return '';
    const dir = `${this.home}/.quarn/projects/${await encodeProjectPath(this.ws)}/fileHistory/${sessionId}/object/f`;
    await this.createDirectory(dir);
    const copy = `${dir}/BACKUP_${++backups}.txt`;
    this.files.set(copy, text);
    return copy;
  }
}

export const abs = (rel: string) => `${WS}/${rel}`;

// An agent's round as the desktop and the tracking feed it: the desktop copies a file before its
// first change in the round (a deletion comes without a copy), writes it, then the store files the
// round under the message at `position`. `null` deletes the file.
export async function agentRound(fs: MemoryFiles, messageId: string, position: number, edits: Record<string, string | null>) {
  const backups: Record<string, string> = {};
  for (const [rel, text] of Object.entries(edits)) {
    if (text === null) {
      backups[abs(rel)] = '';
      await fs.deleteFile(abs(rel));
      continue;
    }
    backups[abs(rel)] = await fs.desktopBackup(rel);
    await fs.createDirectory(abs(rel).slice(0, abs(rel).lastIndexOf('/')));
    await fs.writeFile(abs(rel), text);
  }
  const svc = new SnapshotService(WS, SID, fs);
  await svc.init();
  return svc.createSnapshot({ messageId, messagePosition: position, trackedFiles: Object.keys(backups), originalFileBackups: backups });
}
