// File-type icons: the icon theme's picture for a file name, served by the page under
// "/material-icons" (see vite-file-icons.ts), with a generic file glyph where a picture fails to
// load.
import { useState } from 'react';
import { File as FileGlyph } from 'lucide-react';
import tables from 'virtual:file-icon-tables';

const ICONS_PATH = '/material-icons';

// Icons by the lower-cased extension of a name that the theme's tables left with the generic icon.
const FALLBACK_BY_EXTENSION: Record<string, string> = {
  backup: 'document', cjs: 'javascript', php: 'php', responses: 'json', sb: 'storybook', snap: 'snapcraft', yaml: 'yaml', yml: 'yaml',
};

// The icon theme's name for a path: by its file name (as written, then lower-cased), then by the
// text after its first dot, then after its last dot; then by a few common endings.
export function fileIconName(path: string): string {
  const name = path.split('/').pop() ?? '';
  const first = name.indexOf('.');
  const last = name.lastIndexOf('.');
  let icon =
    tables.names[name] ??
    tables.names[name.toLowerCase()] ??
    (first >= 0 ? tables.extensions[name.slice(first + 1)] : undefined) ??
    (last >= 0 ? tables.extensions[name.slice(last + 1)] : undefined);
  if (!icon) icon = name.endsWith('.html') ? 'html' : name.endsWith('.ts') ? 'typescript' : name.endsWith('.js') ? 'javascript' : 'file';
  if (icon === 'file') icon = FALLBACK_BY_EXTENSION[last >= 0 ? name.slice(last + 1).toLowerCase() : ''] ?? 'document';
  return icon;
}

export function getFileIconUrl(path: string): string {
  return `${ICONS_PATH}/${fileIconName(path)}.svg`;
}

function FileIcon({ path, size }: { path: string; size: number }) {
  const url = getFileIconUrl(path);
  const [failed, setFailed] = useState<string | null>(null);
  if (failed === url) return <FileGlyph size={size} className="file-icon" data-testid="file-icon" data-icon="generic" />;
  return <img className="file-icon" src={url} width={size} height={size} alt="" draggable={false} onError={() => setFailed(url)} data-testid="file-icon" />;
}

export function getFileIcon(path: string, size = 16) {
  return <FileIcon path={path} size={size} />;
}
