// The install tree, end to end: installed into a temporary prefix, moved to another folder (the
// prefix is gone), started from there under Xvfb with the real sidecar and the real Claude Code
// adapter from the tree's own archive, whose model calls go to a scripted Anthropic endpoint. The
// window carries the program's icon from the tree's own icon theme.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startAnthropicScript } from '../hub/anthropic_script.mjs';
import { Rig, claudeEnv, makeProject, openProject } from '../chat/harness.mjs';
import { pngSize, windowIcons } from './window_icon.mjs';

const build = realpathSync(process.env.QUARN_BUILD_DIR);
const source = realpathSync(process.env.QUARN_SOURCE_DIR);
const outputDir = process.env.QUARN_TEST_OUTPUT ?? join(process.cwd(), 'install-e2e-output');
const REPLY = 'Hello from the scripted model, through the installed tree.';

let root;
let stage;
let tree;
let model;
let rig;

before(async () => {
  root = realpathSync(mkdtempSync(join(tmpdir(), 'quarn-install-')));
  // A prefix with characters that the menu entry's Exec must quote.
  stage = join(root, 'prefix $HOME');
  const installed = spawnSync(process.env.QUARN_CMAKE, ['--install', build, '--prefix', stage], { encoding: 'utf8' });
  assert.equal(installed.status, 0, installed.stdout + installed.stderr);
  // Moved as a whole, as a user copies an unpacked tree: the prefix it was installed to is gone.
  tree = join(root, 'elsewhere', 'quarn tree');
  cpSync(stage, tree, { recursive: true });
  rmSync(stage, { recursive: true, force: true });
  // Started from inside the tree, so that no process of the run has its working folder in the
  // build or source tree either.
  process.chdir(tree);
  model = await startAnthropicScript((body) => ((body.tools ?? []).length ? { text: REPLY } : { text: 'Side answer.' }));
});

after(async () => {
  try {
    await rig?.stop();
  } finally {
    await model?.close();
    process.chdir(tmpdir());
    if (root) rmSync(root, { recursive: true, force: true });
  }
});

// Every file a live process of the run has open, maps, runs or works in, with the process's name.
function filesInUse(pids) {
  const out = [];
  const link = (p) => {
    try {
      return readlinkSync(p);
    } catch {
      return null;
    }
  };
  for (const pid of pids) {
    const dir = `/proc/${pid}`;
    let name = '?';
    try {
      name = readFileSync(`${dir}/comm`, 'utf8').trim();
      for (const l of readFileSync(`${dir}/maps`, 'utf8').split('\n')) {
        const file = l.split(/\s+/).slice(5).join(' ');
        if (file.startsWith('/')) out.push({ name, file });
      }
      out.push({ name, file: readFileSync(`${dir}/cmdline`, 'utf8').split('\0').join(' ') });
      for (const fd of readdirSync(`${dir}/fd`)) {
        const file = link(`${dir}/fd/${fd}`);
        if (file?.startsWith('/')) out.push({ name, file });
      }
    } catch {
      // gone, or not ours to read
    }
    for (const what of ['exe', 'cwd']) {
      const file = link(`${dir}/${what}`);
      if (file) out.push({ name, file });
    }
  }
  return out;
}

describe('the install tree', () => {
  it('holds the program, its sidecar, the agent archives and the menu entry of the quarn scheme', () => {
    const mode = (p) => statSync(join(tree, p)).mode;
    assert.ok(mode('bin/quarn') & 0o111, 'bin/quarn is executable');
    assert.ok(mode('lib/quarn/binaries/quarn-acp-agent-linux-x64') & 0o111, 'the sidecar is executable');
    const agents = readdirSync(join(tree, 'lib/quarn/bundled-agents/linux-x64')).sort();
    assert.ok(agents.includes('claude-code.zip') && agents.includes('manifest.json'), JSON.stringify(agents));
    assert.ok(agents.every((f) => f.endsWith('.zip') || f === 'manifest.json' || f === 'codex-acp'), JSON.stringify(agents));
    const codex = readdirSync(join(tree, 'lib/quarn/bundled-agents/linux-x64/codex-acp'));
    assert.ok(codex.length === 1 && /^codex-acp-.+-x86_64-unknown-linux-gnu\.zip$/.test(codex[0]), JSON.stringify(codex));
    const entry = readFileSync(join(tree, 'share/applications/dev.quarn.app.desktop'), 'utf8');
    assert.match(entry, /^\[Desktop Entry\]\n/);
    assert.match(entry, /^Type=Application$/m);
    assert.match(entry, /^MimeType=x-scheme-handler\/quarn;$/m);
    // Exec names the program under the prefix the tree was installed to, quoted (a `$` takes a
    // backslash, which the entry's string escape doubles), with the link.
    assert.ok(entry.includes(`\nExec="${stage.replace('$', '\\\\$')}/bin/quarn" %u\n`), entry);
    // The icon it names, in the hicolor theme of the tree.
    assert.match(entry, /^Icon=dev\.quarn\.app$/m);
    const theme = join(tree, 'share/icons/hicolor');
    assert.deepEqual(readdirSync(theme).sort(), ['256x256', '48x48', 'scalable']);
    for (const size of [48, 256]) {
      assert.deepEqual(pngSize(join(theme, `${size}x${size}/apps/dev.quarn.app.png`)), { width: size, height: size });
    }
    assert.match(readFileSync(join(theme, 'scalable/apps/dev.quarn.app.svg'), 'utf8'), /^<svg /);
  });

  // Bounded below the CTest limit, so that a run that hangs still reports the step it hung in
  // and stops the program with its logs kept.
  it('started from its new place, runs a chat with Claude Code and uses nothing of the build', { timeout: 780_000 }, async () => {
    const began = Date.now();
    const step = (what) => console.log(`${Math.round((Date.now() - began) / 1000)} s: ${what}`);
    rig = await Rig.start({ binary: join(tree, 'bin/quarn'), env: claudeEnv(model.url), name: 'install', outDir: outputDir });
    step('the window shows the workspace');
    // The window manager gets the icon of the tree's theme (the program's own bitmap is 32 px alone).
    const icons = windowIcons(rig.xvfb.display).map((i) => `${i.width}x${i.height}`);
    assert.ok(icons.includes('256x256') && icons.includes('48x48'), icons.join(' '));
    const project = makeProject(rig, 'demo');
    await openProject(rig, project, 'demo');
    step('the project is open');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    const P = '[data-testid=chat-panel][data-visible=true]';
    await rig.waitFor(
      `() => !!document.querySelector('${P} [data-testid=session-status][data-status=available]') &&
             !!document.querySelector('${P} [data-testid=send-button]')`,
      'a ready Claude Code session',
      { ms: 240_000 },
    );
    step('the session is ready');
    await rig.type(`${P} [data-testid=composer-input]`, 'Hello there', 'the composer');
    await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
    await rig.waitFor(
      `() => [...document.querySelectorAll('${P} [data-testid=message][data-role=assistant]')]
               .some((m) => m.innerText.includes(${JSON.stringify(REPLY)}))`,
      'the reply of the scripted model',
      { ms: 240_000 },
    );
    step('the reply is shown');
    await rig.shot('installed-tree-chat');

    // No fallback was taken: the program warns (in its log file) when the resources lack the sidecar.
    const log = rig.log();
    assert.doesNotMatch(log, /Resource binary not found|falling back to development path|Bundled agents directory not found/);
    const sidecar = join(tree, 'lib/quarn/binaries/quarn-acp-agent-linux-x64');
    // The archives the sidecar installs from are the tree's, copied into the home folder.
    for (const f of ['claude-code.zip', 'manifest.json']) {
      const copied = join(rig.sandbox.home, '.quarn', 'bundled-agents', f);
      assert.ok(readFileSync(copied).equals(readFileSync(join(tree, 'lib/quarn/bundled-agents/linux-x64', f))), f);
    }

    // codex-acp was unpacked at start-up from the tree's archive.
    const codexDir = join(rig.sandbox.home, '.quarn', 'agents', 'codex');
    const [version] = readdirSync(codexDir);
    assert.ok(statSync(join(codexDir, version, 'codex-acp')).mode & 0o100, 'codex-acp installed from the tree');

    // What runs: the sidecar from the tree, the agent installed from the tree's archive, and no
    // process of the run touching the build or source tree.
    const pids = rig.sandboxPids();
    const exes = pids.map((p) => {
      try {
        return readlinkSync(`/proc/${p}/exe`);
      } catch {
        return '';
      }
    });
    assert.ok(exes.includes(join(tree, 'bin/quarn')), JSON.stringify(exes));
    assert.ok(exes.includes(sidecar), JSON.stringify(exes));
    const used = filesInUse(pids);
    const agent = used.find((u) => u.file.includes('claude-code-acp') && u.file.includes(join(rig.sandbox.home, '.quarn')));
    assert.ok(agent, 'the Claude Code adapter runs from the home folder it was installed into');
    const builtFrom = used.filter((u) => u.file.includes(build) || u.file.includes(source));
    assert.deepEqual(builtFrom, []);
  });
});
