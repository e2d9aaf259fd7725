// The icon a browser tab shows for its address: a local page's own icon link, or the favicon
// service's picture of a web host.
import { appConfig } from '../../config/app-config';
import { HostService } from '../../shell/native/host-service';
import { filePathOf } from '../browser/address';

// The link forms tried in turn: rel before href (double, then single quotes around the href),
// href before rel (the same), first for "icon" / "shortcut icon", then for "apple-touch-icon".
function linkForms(rel: string): RegExp[] {
  const r = `rel=["']${rel}["']`;
  return [
    new RegExp(`<link[^>]*${r}[^>]*href="([^"]*)"`, 'i'),
    new RegExp(`<link[^>]*${r}[^>]*href='([^']*)'`, 'i'),
    new RegExp(`<link[^>]*href="([^"]*)"[^>]*${r}`, 'i'),
    new RegExp(`<link[^>]*href='([^']*)'[^>]*${r}`, 'i'),
  ];
}
const FORMS = [...linkForms('(?:shortcut )?icon'), ...linkForms('apple-touch-icon')];

const IMAGE_TYPES: Record<string, string> = {
  ico: 'image/x-icon', png: 'image/png', svg: 'image/svg+xml', gif: 'image/gif', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp',
};

// A local icon as a data address: the page's own origin cannot show file:// pictures.
async function localPicture(address: string): Promise<string> {
  const path = filePathOf(address.replace(/[?#].*$/, ''));
  const ext = /\.([^./]+)$/.exec(path)?.[1].toLowerCase() ?? '';
  return `data:${IMAGE_TYPES[ext] ?? 'application/octet-stream'};base64,${await HostService.readFileAsBase64(path)}`;
}

async function localPageIcon(url: string): Promise<string | null> {
  const path = filePathOf(url);
  if (!/\.html?$/i.test(path)) return null;
  let html: string;
  try {
    html = await HostService.readFileContent(path);
  } catch (error) {
    console.error('[getFavicon] Failed to read page:', error);
    return null;
  }
  for (const form of FORMS) {
    const href = form.exec(html)?.[1];
    if (!href) continue;
    if (/^(data:|https?:\/\/)/i.test(href)) return href;
    try {
      const resolved = new URL(href, url).href;
      return resolved.startsWith('file:') ? await localPicture(resolved) : resolved;
    } catch (error) {
      console.error('[getFavicon] Failed to resolve icon:', href, error);
    }
  }
  return null;
}

export async function getFavicon(url: string): Promise<string | null> {
  if (!url || url === 'about:blank') return null;
  if (/^file:\/\//i.test(url)) return localPageIcon(url);
  let host: string;
  try {
    host = new URL(url).hostname;
  } catch {
    return null;
  }
  const service = appConfig.faviconService;
  if (!host || !service) return null;
  return `${service}/favicon/${encodeURIComponent(host)}.png`;
}
