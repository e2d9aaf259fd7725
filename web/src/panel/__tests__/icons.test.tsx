// File-type icons by name and extension, and the favicons of browser tabs.
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { installFakeNative } from '../../test/fake-native';
import { appConfig } from '../../config/app-config';
import { fileIconName, getFileIcon, getFileIconUrl } from '../icons/file-icons';
import { getFavicon } from '../tabs/favicon';

afterEach(cleanup);

describe('file-type icons', () => {
  it.each([
    ['/w/package.json', 'nodejs'],
    // The file name as written, then lower-cased.
    ['/w/README.md', 'readme'],
    ['/w/Dockerfile', 'docker'],
    // The text after the first dot before the text after the last one.
    ['/w/src/types.d.ts', 'typescript-def'],
    ['/w/src/app.test.ts', 'test-ts'],
    ['/w/src/app.min.test.ts', 'typescript'],
    ['/w/src/main.py', 'python'],
    ['/w/notes.txt', 'document'],
    // No entry in the theme: the fallbacks by extension.
    ['/w/data.backup', 'document'],
    ['/w/app.snap', 'snapcraft'],
    ['/w/x.responses', 'json'],
    ['/w/LICENSE-no-extension-here', 'document'],
    ['/w/archive.unknownext', 'document'],
  ])('%s shows %s', (path, icon) => {
    expect(fileIconName(path)).toBe(icon);
    expect(getFileIconUrl(path)).toBe(`/material-icons/${icon}.svg`);
  });

  it('every icon the tables name ships with the icon theme', () => {
    const icons = join(process.cwd(), 'node_modules', 'material-icon-theme', 'icons');
    for (const p of ['/w/a.rs', '/w/b.go', '/w/c.cpp', '/w/Cargo.toml', '/w/types.d.ts', '/w/x.snap'])
      expect(existsSync(join(icons, `${fileIconName(p)}.svg`)), p).toBe(true);
  });

  it('shows the generic file glyph of the same size when the picture fails to load', () => {
    render(<div>{getFileIcon('/w/main.ts', 16)}</div>);
    const img = screen.getByTestId('file-icon');
    expect(img.getAttribute('src')).toBe('/material-icons/typescript.svg');
    fireEvent.error(img);
    const glyph = screen.getByTestId('file-icon');
    expect(glyph.dataset.icon).toBe('generic');
    expect(glyph.getAttribute('width')).toBe('16');
  });
});

describe('favicons', () => {
  const page = (head: string) => `<!doctype html><html><head><title>t</title>${head}</head><body></body></html>`;
  it.each([
    ['no address', '', {}, null],
    ['about:blank', 'about:blank', {}, null],
    ['a web page: the service picture of its host', 'https://docs.example.org/a/b?c', {}, 'https://icons.test/favicon/docs.example.org.png'],
    ['an address that does not parse', 'http://', {}, null],
    ['a local page with an icon link, rel before href', 'file:///site/index.html', { '/site/index.html': page('<link rel="icon" href="https://cdn.test/i.png">') }, 'https://cdn.test/i.png'],
    ['a shortcut icon in single quotes, href before rel', 'file:///site/index.html', { '/site/index.html': page("<link href='data:image/png;base64,AA' rel='shortcut icon'>") }, 'data:image/png;base64,AA'],
    ['an icon link before an apple-touch-icon one', 'file:///site/index.html', { '/site/index.html': page('<link rel="apple-touch-icon" href="https://cdn.test/t.png"><link rel="icon" href="https://cdn.test/i.png">') }, 'https://cdn.test/i.png'],
    ['only an apple-touch-icon', 'file:///site/index.html', { '/site/index.html': page('<link rel="apple-touch-icon" href="https://cdn.test/t.png">') }, 'https://cdn.test/t.png'],
    ['a relative icon next to the page, as a picture the page can show', 'file:///site/sub/index.html', { '/site/sub/index.html': page('<link rel="icon" href="../img/fav.png">'), '/site/img/fav.png': 'PNG' }, `data:image/png;base64,${btoa('PNG')}`],
    ['a local page with no icon link', 'file:///site/index.html', { '/site/index.html': page('') }, null],
    ['a local file that is not a page', 'file:///site/readme.txt', { '/site/readme.txt': '<link rel="icon" href="https://cdn.test/i.png">' }, null],
    ['a local page that cannot be read', 'file:///site/gone.html', {}, null],
  ])('%s', async (_, url, files: Record<string, string>, icon) => {
    const fake = installFakeNative();
    fake.handlers.read_file = ({ filePath }) => {
      if (!((filePath as string) in files)) throw 'No such file or directory';
      return files[filePath as string];
    };
    fake.handlers.read_file_as_base64 = ({ filePath }) => {
      if (!((filePath as string) in files)) throw 'No such file or directory';
      return btoa(files[filePath as string]);
    };
    const saved = appConfig.faviconService;
    appConfig.faviconService = 'https://icons.test';
    const quiet = console.error;
    console.error = () => {};
    try {
      expect(await getFavicon(url)).toBe(icon);
    } finally {
      appConfig.faviconService = saved;
      console.error = quiet;
    }
  });
});
