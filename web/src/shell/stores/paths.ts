// Path helpers shared by several areas. Project paths may come from either kind of system, so the
// kind is read from the path itself.

export type PathType = 'windows' | 'unix';

export function getPathType(path: string): PathType {
  return /^[A-Za-z]:/.test(path) || path.includes('\\') ? 'windows' : 'unix';
}

export function normalizeProjectPath(path: string): string {
  if (!path) return '';
  return getPathType(path) === 'windows' ? path.replace(/\//g, '\\') : path.replace(/\\/g, '/');
}

// The last component, split at both separators; empty when the path ends with a separator.
export function lastPathComponent(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? '';
}
