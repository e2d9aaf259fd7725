// How the shell shows project paths: home-relative, and shortened to a limit.
import { getPathType } from '../stores/paths';

export function homeRelativePath(path: string): string {
  if (getPathType(path) === 'windows') return path.replace(/^([A-Za-z]:)?\\Users\\[^\\]+/, '~');
  return path.replace(/^\/(Users|home)\/[^/]+/, '~');
}

export function shortenPath(path: string, limit = 30): string {
  if (path.length <= limit) return path;
  const sep = path.includes('\\') ? '\\' : '/';
  const parts = path.split(sep).filter((p) => p !== '');
  if (parts.length <= 4) return path;
  return [parts[0], parts[1], '...', parts[parts.length - 2], parts[parts.length - 1]].join(sep);
}

export const displayPath = (path: string, limit = 30) => shortenPath(homeRelativePath(path), limit);
