// Languages and MIME types by file extension, and what kind of preview a path gets.
const LANGUAGES: Record<string, string> = {
  js: 'javascript', jsx: 'jsx', ts: 'typescript', tsx: 'tsx', mjs: 'javascript', cjs: 'javascript',
  html: 'html', htm: 'html', css: 'css', scss: 'scss', sass: 'sass', less: 'less', vue: 'vue', svelte: 'svelte',
  svg: 'xml', py: 'python', pyw: 'python', pyi: 'python', java: 'java', kt: 'kotlin', kts: 'kotlin',
  scala: 'scala', sc: 'scala', c: 'c', h: 'c', cpp: 'cpp', cxx: 'cpp', cc: 'cpp', hpp: 'cpp', hxx: 'cpp',
  cs: 'csharp', go: 'go', rs: 'rust', php: 'php', phtml: 'php', rb: 'ruby', rbw: 'ruby', sh: 'bash',
  bash: 'bash', zsh: 'bash', fish: 'bash', ps1: 'powershell', json: 'json', xml: 'xml', yaml: 'yaml',
  yml: 'yaml', toml: 'toml', ini: 'ini', conf: 'ini', config: 'ini', md: 'markdown', mdx: 'mdx',
  markdown: 'markdown', sql: 'sql', dockerfile: 'dockerfile', dockerignore: 'dockerfile', r: 'r',
  swift: 'swift', dart: 'dart', lua: 'lua', perl: 'perl', pl: 'perl', vim: 'vim', tex: 'latex',
  diff: 'diff', patch: 'diff', gitignore: 'bash', env: 'bash', log: 'text', txt: 'text', readme: 'text',
};

const MIME: Record<string, string> = {
  jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', bmp: 'image/bmp',
  webp: 'image/webp', svg: 'image/svg+xml', mp3: 'audio/mpeg', wav: 'audio/wav', ogg: 'audio/ogg',
  m4a: 'audio/mp4', aac: 'audio/aac', flac: 'audio/flac', webm: 'audio/webm', pdf: 'application/pdf',
  txt: 'text/plain', md: 'text/markdown', html: 'text/html', css: 'text/css', js: 'text/javascript',
  json: 'application/json', xml: 'application/xml', py: 'text/x-python', java: 'text/x-java',
  cpp: 'text/x-c++', c: 'text/x-c', go: 'text/x-go', rs: 'text/x-rust', php: 'text/x-php',
  rb: 'text/x-ruby', swift: 'text/x-swift', kt: 'text/x-kotlin', ts: 'text/typescript',
  tsx: 'text/typescript', jsx: 'text/javascript', zip: 'application/zip', tar: 'application/x-tar',
  gz: 'application/gzip',
};

// The text after the last ".", lower-cased; a name with no dot has none.
function extension(path: string | undefined): string | undefined {
  if (!path) return undefined;
  const at = path.lastIndexOf('.');
  if (at < 0) return undefined;
  return path.slice(at + 1).toLowerCase();
}

export function getLanguageFromPath(path: string | undefined): string {
  const ext = extension(path);
  return (ext && LANGUAGES[ext]) || 'text';
}

export function getMimeType(path: string | undefined): string {
  const ext = extension(path);
  return (ext && MIME[ext]) || 'application/octet-stream';
}

export type PreviewKind = 'text' | 'image' | 'unsupported';

export function previewKind(path: string | undefined): PreviewKind {
  if (!path) return 'text';
  const mime = getMimeType(path);
  if (mime.startsWith('image/')) return 'image';
  if (mime.startsWith('text/') || ['application/json', 'application/xml', 'application/octet-stream'].includes(mime)) return 'text';
  return 'unsupported';
}
