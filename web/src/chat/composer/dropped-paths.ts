// The paths of a window drag-and-drop event. The framework sends {paths, position}; a bare list, a
// single path and an object holding `files` are taken too. Anything else is no paths (logged).
export function droppedPaths(payload: unknown): string[] {
  const strings = (v: unknown): string[] | null =>
    Array.isArray(v) && v.every((p) => typeof p === 'string') ? (v as string[]) : null;
  let paths: string[] | null = null;
  if (typeof payload === 'string') paths = [payload];
  else if (Array.isArray(payload)) paths = strings(payload);
  else if (typeof payload === 'object' && payload !== null) {
    const o = payload as { paths?: unknown; files?: unknown };
    paths = strings(o.paths) ?? strings(o.files);
  }
  if (paths === null) {
    console.warn('Invalid file paths format', payload);
    return [];
  }
  return paths.filter((p) => p.length > 0);
}
