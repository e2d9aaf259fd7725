// The file-type icon theme of the page (the npm package material-icon-theme): its file-name and
// extension tables as the module "virtual:file-icon-tables" ({names, extensions}: icon names by
// file name and by extension), and the SVG of every icon those tables name (with the fallbacks the
// page uses) served under /material-icons/<icon>.svg, from the dev server and in the build.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { basename, dirname, join } from 'node:path';
import type { Plugin } from 'vite';

const MODULE = 'virtual:file-icon-tables';
const RESOLVED = `\0${MODULE}`;
// Icons the page names itself (getFileIconUrl's fallbacks).
const FALLBACKS = ['file', 'document', 'html', 'typescript', 'javascript', 'json', 'php', 'yaml', 'storybook', 'snapcraft'];

interface Manifest {
  iconDefinitions: Record<string, { iconPath: string }>;
  fileNames: Record<string, string>;
  fileExtensions: Record<string, string>;
}

export function fileIcons(): Plugin {
  const require = createRequire(import.meta.url);
  const entry = require.resolve('material-icon-theme');
  const { generateManifest } = require('material-icon-theme') as { generateManifest: () => Manifest };
  const iconsDir = join(dirname(entry), '..', '..', 'icons');
  const manifest = generateManifest();
  // An icon's name is its SVG file's name without ".svg".
  const iconOf = (id: string) => basename(manifest.iconDefinitions[id].iconPath, '.svg');
  const table = (from: Record<string, string>) => Object.fromEntries(Object.entries(from).map(([k, id]) => [k, iconOf(id)]));
  const tables = { names: table(manifest.fileNames), extensions: table(manifest.fileExtensions) };
  const icons = new Set([...Object.values(tables.names), ...Object.values(tables.extensions), ...FALLBACKS]);
  const svg = (icon: string) => readFileSync(join(iconsDir, `${icon}.svg`));

  return {
    name: 'quarn-file-icons',
    resolveId: (id) => (id === MODULE ? RESOLVED : undefined),
    load: (id) => (id === RESOLVED ? `export default ${JSON.stringify(tables)};` : undefined),
    configureServer(server) {
      server.middlewares.use('/material-icons', (req, res, next) => {
        const icon = /^\/([\w.-]+)\.svg$/.exec(req.url ?? '')?.[1];
        if (!icon || !icons.has(icon)) return next();
        res.setHeader('Content-Type', 'image/svg+xml');
        res.end(svg(icon));
      });
    },
    generateBundle() {
      for (const icon of icons) this.emitFile({ type: 'asset', fileName: `material-icons/${icon}.svg`, source: svg(icon) });
    },
  };
}
