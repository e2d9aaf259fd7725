// Self-update in the real window. A copy of the built program in a temporary prefix talks to a
// loopback update service whose manifest and files are signed with Debian's minisign (the public
// key reaches the program as QUARN_UPDATER_PUBKEY, the service as QUARN_UPDATER_ENDPOINT). The
// offered "releases" are small shell scripts: the generic background download replaces the
// program file with one, and "Restart Now" must execute it in the program's place, with the
// program's own process id and arguments, which the script writes to a marker file. A real
// program of another version would prove no more and would need a second build.
import { after, before, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Rig, makeProject, openProject, quarnBinary } from '../chat/harness.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'quarn-update-'));
const keyDir = join(scratch, 'keys');
const program = join(scratch, 'prefix', 'bin', 'quarn');
// A build tree keeps the program's resources beside it, an installed prefix in lib/quarn.
const installedResources = join(dirname(quarnBinary), '..', 'lib', 'quarn');
const resourceDir = existsSync(join(dirname(quarnBinary), 'binaries')) || !existsSync(installedResources)
  ? dirname(quarnBinary) : installedResources;
const marker = join(scratch, 'restarted.txt');
let service;
let rig;
let programPid;

function sign(file) {
  execFileSync('minisign', ['-S', '-s', join(keyDir, 'key.sec'), '-m', file, '-x', `${file}.minisig`, '-t', 'quarn e2e release']);
  return readFileSync(`${file}.minisig`, 'utf8');
}

// A release: a script that records who runs it, then waits to be ended.
function release(version) {
  const file = join(scratch, `quarn-${version}`);
  writeFileSync(file, `#!/bin/sh\necho "version=${version} pid=$$ args=$*" >> '${marker}'\nexec sleep 600\n`);
  return { version, bytes: readFileSync(file), signature: sign(file) };
}

// The update service: 204 until a release is offered; the manifest waits a little and the file
// comes in slow pieces, so that the checking and downloading cards can be seen.
async function startService() {
  const state = { offered: null, manifestHits: 0, downloads: 0, slow: true };
  const server = createServer(async (req, res) => {
    if (req.url === '/latest') {
      state.manifestHits += 1;
      if (!state.offered) return res.writeHead(204).end();
      if (state.slow) await sleep(1500);
      const r = state.offered;
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({
        version: r.version,
        notes: `Release ${r.version}`,
        platforms: { 'linux-x86_64': { url: `${state.base}/files/${r.version}`, signature: r.signature } },
      }));
    }
    const r = state.offered;
    if (r && req.url === `/files/${r.version}`) {
      state.downloads += 1;
      res.writeHead(200, { 'content-length': r.bytes.length });
      const pieces = 4;
      const size = Math.ceil(r.bytes.length / pieces);
      for (let i = 0; i < pieces; i++) {
        res.write(r.bytes.subarray(i * size, (i + 1) * size));
        if (state.slow) await sleep(1000);
      }
      return res.end();
    }
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.base = `http://127.0.0.1:${server.address().port}`;
  state.close = () => new Promise((resolve) => server.close(resolve));
  return state;
}

// The program's own process: of the processes running `file`, the one whose parent does not (its
// helpers are forks of it, and once process ids wrap round a helper can have the lower id).
function pidOf(file) {
  const running = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) === file) running.push(Number(name));
    } catch {
      // not ours
    }
  }
  const parentOf = (pid) => {
    try {
      // The field after the command's closing parenthesis and the state.
      return Number(readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) \S+ /s, '').split(' ')[0]);
    } catch {
      return undefined;
    }
  };
  return running.find((pid) => !running.includes(parentOf(pid))) ?? running[0];
}

before(async () => {
  mkdirSync(keyDir, { recursive: true });
  execFileSync('minisign', ['-G', '-W', '-f', '-p', join(keyDir, 'key.pub'), '-s', join(keyDir, 'key.sec')]);
  mkdirSync(join(scratch, 'prefix', 'bin'), { recursive: true });
  copyFileSync(quarnBinary, program);
  chmodSync(program, 0o755);
  service = await startService();
  rig = await Rig.start({
    binary: program,
    name: 'update',
    env: {
      // The copy's own folder holds no resources: it takes those of the build tree or the installed
      // prefix it came from.
      QUARN_RESOURCE_DIR: resourceDir,
      QUARN_UPDATER_ENDPOINT: `${service.base}/latest`,
      QUARN_UPDATER_PUBKEY: readFileSync(join(keyDir, 'key.pub'), 'utf8'),
    },
  });
  programPid = pidOf(program);
});

after(async () => {
  try {
    await rig?.stop();
  } finally {
    await service?.close();
    rmSync(scratch, { recursive: true, force: true });
  }
});

const card = () => {
  const el = document.querySelector('.update-card');
  return el ? el.textContent : '';
};

async function manualCheck() {
  await rig.click('.project-menu .menu-trigger', 'the project menu');
  await rig.click('[data-testid=update-entry]', 'the update entry');
}

it('shows the cards of a manual check in order, holds Not Now for one version and restarts into the new program', async () => {
  assert.ok(programPid, 'the program copy runs');
  const project = makeProject(rig, 'update-project');
  await openProject(rig, project, 'update-project');
  // The automatic check 10 s after start-up finds nothing and shows nothing.
  await rig.waitFor(`() => true`, 'the page');
  for (let i = 0; i < 300 && service.manifestHits === 0; i++) await sleep(100);
  assert.ok(service.manifestHits >= 1, 'the automatic check asked the service');
  assert.equal(await rig.value(card), '');

  service.offered = release('0.12.0');
  await manualCheck();
  await rig.waitFor(() => document.querySelector('.update-card')?.textContent.includes('Checking for Updates...'), 'the checking card');
  await rig.shot('update-checking');
  await rig.waitFor(() => document.querySelector('.update-card')?.textContent.includes('Downloading Updates...'), 'the downloading card');
  await rig.shot('update-downloading');
  await rig.waitFor(() => document.querySelector('.update-card')?.textContent.includes('Update Available'), 'the restart prompt', { ms: 60_000 });
  await rig.shot('update-available');
  assert.equal(readFileSync(program, 'utf8'), service.offered.bytes.toString(), 'the program file was replaced');
  assert.equal(statSync(program).mode & 0o777, 0o755, 'with its mode');

  await rig.click('.update-card button:nth-of-type(2)', 'Not Now');
  await rig.waitFor(() => !document.querySelector('.update-card'), 'the card closed');
  await rig.shot('update-not-now');

  // The prompt stays dismissed; the title bar and the menu entry offer the restart instead.
  assert.equal(await rig.value(() => document.querySelector('.titlebar-update')?.textContent), 'Restart to Updates');

  // A newer release, checked for by a fresh page of the same program (the menu entry of this page
  // now restarts instead of checking), is downloaded and prompted for again.
  service.offered = release('0.12.1');
  service.slow = false;
  await rig.value(() => location.reload());
  await rig.waitFor(() => !!document.querySelector('.project-menu .menu-trigger'), 'the reloaded page');
  await manualCheck();
  await rig.waitFor(() => document.querySelector('.update-card')?.textContent.includes('Update Available'), 'the prompt for 0.12.1', { ms: 60_000 });
  await rig.shot('update-available-again');
  assert.equal(service.downloads, 2);
  assert.equal(readFileSync(program, 'utf8'), service.offered.bytes.toString());

  // The program ends under the click, so the click may not get its answer.
  const restartButton = await rig.element('.update-card button.primary', 'Restart Now');
  await rig.wd('POST', `/element/${restartButton}/click`, {}).catch(() => {});
  // The script's redirection makes the file before echo writes its line: wait for the whole line.
  const line = () => (existsSync(marker) ? readFileSync(marker, 'utf8') : '');
  for (let i = 0; i < 300 && !line().endsWith('\n'); i++) await sleep(100);
  const ran = line().trim();
  assert.match(ran, /^version=0\.12\.1 pid=(\d+) args=--automation/);
  assert.equal(Number(/pid=(\d+)/.exec(ran)[1]), programPid, 'the new program runs in the old one\'s process');
});
