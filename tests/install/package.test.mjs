// The Debian package, end to end: `cpack -G DEB` of this build into a temporary folder, its control
// fields read back with dpkg-deb -I, the package unpacked with dpkg-deb -x into a temporary root,
// and the program started from that root under Xvfb: its window paints the workspace and carries
// the program's icon, and the package's sidecar starts. The build tree's own window finds the same
// icon in <build>/share/icons. Screenshots and the icons the window hands to the window manager
// land in <build>/tests/install/package-e2e-output/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Rig } from '../chat/harness.mjs';
import { iconDataUrl, pngSize, windowIcons } from './window_icon.mjs';

const build = realpathSync(process.env.QUARN_BUILD_DIR);
const outputDir = process.env.QUARN_TEST_OUTPUT ?? join(process.cwd(), 'package-e2e-output');
const ICON = 'dev.quarn.app';
const SIDECAR = 'usr/lib/quarn/binaries/quarn-acp-agent-linux-x64';

let root;
let deb;
let unpacked;

function run(program, args) {
  const r = spawnSync(program, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.equal(r.status, 0, `${program} ${args.join(' ')}: ${r.stdout}${r.stderr}`);
  return r.stdout;
}

before(() => {
  root = realpathSync(mkdtempSync(join(tmpdir(), 'quarn-package-')));
  const out = join(root, 'out');
  run(process.env.QUARN_CPACK, ['-G', 'DEB', '--config', join(build, 'CPackConfig.cmake'), '-B', out]);
  const made = readdirSync(out).filter((f) => f.endsWith('.deb'));
  assert.deepEqual(made, [`quarn_${process.env.QUARN_VERSION}_amd64.deb`]);
  deb = join(out, made[0]);
  unpacked = join(root, 'root');
  run('dpkg-deb', ['-x', deb, unpacked]);
});

after(() => {
  if (root) rmSync(root, { recursive: true, force: true });
});

// The sizes of the images a window hands to the window manager, as "WxH".
function sizes(icons) {
  return icons.map((i) => `${i.width}x${i.height}`).sort();
}

// Keeps the largest icon image beside the screenshots of the run, drawn as a PNG by the page.
async function keepIcon(rig, icons) {
  const largest = icons.reduce((a, b) => (b.width > a.width ? b : a));
  const url = await iconDataUrl(rig, largest);
  const file = join(rig.shotDir, `window-icon-${largest.width}.png`);
  writeFileSync(file, Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));
  return file;
}

describe('the Debian package', () => {
  it('declares its dependencies and holds the tree under /usr, with the menu entry naming the icon', () => {
    const info = run('dpkg-deb', ['-I', deb]);
    const field = (name) => info.match(new RegExp(`^ ${name}: (.*)$`, 'm'))?.[1];
    assert.equal(field('Package'), 'quarn');
    assert.equal(field('Version'), process.env.QUARN_VERSION);
    assert.equal(field('Architecture'), 'amd64');
    // dpkg-shlibdeps' libraries of both programs, and what the sidecar starts the agents with.
    const depends = (field('Depends') ?? '').split(', ').map((d) => d.split(' ')[0]);
    for (const p of ['libc6', 'libstdc++6', 'libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libgit2-1.5', 'libvterm0', 'libarchive13', 'libcurl4', 'nodejs', 'npm']) {
      assert.ok(depends.includes(p), `${p} in Depends: ${field('Depends')}`);
    }

    const usr = join(unpacked, 'usr');
    assert.deepEqual(readdirSync(unpacked), ['usr']);
    assert.ok(statSync(join(usr, 'bin/quarn')).mode & 0o111, 'usr/bin/quarn is executable');
    assert.ok(statSync(join(unpacked, SIDECAR)).mode & 0o111, 'the sidecar is executable');
    const agents = readdirSync(join(usr, 'lib/quarn/bundled-agents/linux-x64'));
    assert.ok(agents.includes('claude-code.zip') && agents.includes('manifest.json'), JSON.stringify(agents));

    const entry = readFileSync(join(usr, 'share/applications/dev.quarn.app.desktop'), 'utf8');
    assert.match(entry, /^Exec="\/usr\/bin\/quarn" %u$/m);
    assert.match(entry, new RegExp(`^Icon=${ICON}$`, 'm'));
    const theme = join(usr, 'share/icons/hicolor');
    for (const size of [48, 256]) {
      assert.deepEqual(pngSize(join(theme, `${size}x${size}/apps/${ICON}.png`)), { width: size, height: size });
    }
    assert.match(readFileSync(join(theme, `scalable/apps/${ICON}.svg`), 'utf8'), /^<svg [^>]*viewBox="0 0 256 256"/);
  });

  it('started from the unpacked root, paints its window with the icon and starts its sidecar', { timeout: 300_000 }, async () => {
    const rig = await Rig.start({ binary: join(unpacked, 'usr/bin/quarn'), name: 'package', outDir: outputDir });
    try {
      // The window paints what the page holds on its next frames.
      await sleep(500);
      const shot = await rig.shot('package-window');
      const colours = await rig.value(async (b64) => {
        const img = new Image();
        img.src = `data:image/png;base64,${b64}`;
        await img.decode();
        const canvas = document.createElement('canvas');
        canvas.width = img.width;
        canvas.height = img.height;
        const g = canvas.getContext('2d');
        g.drawImage(img, 0, 0);
        const px = g.getImageData(0, 0, img.width, img.height).data;
        const seen = new Set();
        for (let i = 0; i < px.length; i += 4 * 97) seen.add((px[i] << 16) | (px[i + 1] << 8) | px[i + 2]);
        return seen.size;
      }, readFileSync(shot).toString('base64'));
      assert.ok(colours > 8, `the window shows ${colours} colours`);

      // The theme's sizes reach the window manager: the program's own bitmap is 32 px alone.
      const icons = windowIcons(rig.xvfb.display);
      assert.ok(sizes(icons).includes('256x256') && sizes(icons).includes('48x48'), sizes(icons).join(' '));
      await keepIcon(rig, icons);

      // The sidecar that runs is the package's.
      const sidecar = join(unpacked, SIDECAR);
      const exes = () =>
        rig.sandboxPids().map((p) => {
          try {
            return readlinkSync(`/proc/${p}/exe`);
          } catch {
            return '';
          }
        });
      for (let i = 0; i < 600 && !exes().includes(sidecar); i++) await sleep(100);
      assert.ok(exes().includes(sidecar), JSON.stringify(exes()));
      assert.doesNotMatch(rig.log(), /Resource binary not found|falling back to development path/);
      // ... and it answers the agent service: the agents it registered ([id, package] pairs), asked
      // for by the page.
      const agents = await rig.value(async () => (await window.__QUARN__.invoke('service_list_agents')).map(([id]) => id));
      assert.ok(agents.includes('claude-code') && agents.includes('codex'), JSON.stringify(agents));
    } finally {
      await rig.stop();
    }
  });
});

describe('the build tree', () => {
  it('gives its window the icon of <build>/share/icons', { timeout: 300_000 }, async () => {
    const rig = await Rig.start({ binary: process.env.QUARN_BINARY, name: 'build-tree', outDir: outputDir });
    try {
      const icons = windowIcons(rig.xvfb.display);
      assert.ok(sizes(icons).includes('256x256') && sizes(icons).includes('48x48'), sizes(icons).join(' '));
      await keepIcon(rig, icons);
    } finally {
      await rig.stop();
    }
  });
});
