// Paths as the review shows them.

// `path` relative to the workspace when it lies inside it, else as it is.
export function stripWorkspacePrefix(path: string, workspace: string): string {
  const base = workspace.replace(/[\\/]+$/, '');
  return base && path.startsWith(base) && /[\\/]/.test(path[base.length] ?? '') ? path.slice(base.length + 1) : path;
}
