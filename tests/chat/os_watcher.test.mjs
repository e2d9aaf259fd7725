// The operating-system watcher through the real program: the page starts a session's watch with
// its commands, a shell changes the workspace the way a user or an agent's terminal does, and
// `inotifywait -m -r` (inotify-tools) watches the same folder beside it. What the page hears must
// cover every change inotifywait saw that the watcher does not leave out on purpose, each backup
// must hold the file's starting bytes, and once the stop command has answered nothing more
// arrives.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Rig, makeProject, panelState, untilState } from './harness.mjs';

let rig;
let peer;
before(async () => {
  rig = await Rig.start({ name: 'os-watcher' });
});
after(async () => {
  // Also when a test failed: a live inotifywait would keep the test process from ending.
  peer?.child.kill();
  await rig?.stop();
});

async function until(fn, what, ms = 60_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const events = () => rig.value(() => window.__osWatch.events);
const forFile = async (file) => (await events()).filter((e) => e.filePath === file);
// The events of `file` once there are any (an empty list is truthy).
const heard = async (file) => {
  const mine = await forFile(file);
  return mine.length ? mine : null;
};
const sh = (cwd, script) => execFileSync('sh', ['-c', script], { cwd });

// inotifywait's own report of the same folder: "<EVENTS>|<path>" lines.
function startInotifywait(dir) {
  const child = spawn('inotifywait', ['-m', '-r', '--format', '%e|%w%f', dir], { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  let buffered = '';
  child.stdout.on('data', (d) => {
    buffered += d;
    const parts = buffered.split('\n');
    buffered = parts.pop();
    lines.push(...parts);
  });
  const ready = new Promise((resolve, reject) => {
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      if (err.includes('Watches established')) resolve();
    });
    child.on('error', reject);
  });
  return { child, lines, ready };
}

describe('the OS watcher with real shell activity', () => {
  let ws;
  const start = (name) => `start of ${name}\n`;
  const cmpBackup = (backupPath, expected) => {
    const reference = join(rig.sandbox.root, 'expected.bin');
    writeFileSync(reference, expected);
    execFileSync('cmp', [backupPath, reference]);
  };

  it('start_file_watcher scans the workspace and counts the watch', async () => {
    // The page starts a chat session of its own for the default project, and that session's
    // tool-call watcher counts among the ones below. A session is offered only once its watchers
    // run, so once the page's start has settled the counts change only by what this test does.
    await untilState(
      rig,
      () => rig.value(panelState),
      (s) => (s.status === 'available' && s.sessionId) || s.status === 'unavailable' || s.status === 'auth_required',
      "the page's own chat session start",
    );
    ws = makeProject(rig, 'os-watch');
    for (const f of ['a.txt', 'b.txt', 'd.txt', 'e.txt', 'src/distance.ts']) {
      mkdirSync(join(ws, f, '..'), { recursive: true });
      writeFileSync(join(ws, f), start(f));
    }
    mkdirSync(join(ws, '.git'), { recursive: true });
    writeFileSync(join(ws, '.git', 'config'), '[core]\n');
    mkdirSync(join(ws, 'node_modules', 'pkg'), { recursive: true });
    writeFileSync(join(ws, 'node_modules', 'pkg', 'index.js'), 'module.exports = 1;\n');
    writeFileSync(join(ws, 'big.txt'), 'b'.repeat(300_000));
    writeFileSync(join(ws, '.gitignore'), '*.log\n');
    const reply = await rig.value(async (workspacePath) => {
      const q = window.__QUARN__;
      const s = { events: [] };
      window.__osWatch = s;
      for (const name of ['file-backup-created', 'file-deleted', 'file-watcher-error']) {
        await q.listen(name, (e) => s.events.push({ event: name, ...e.payload }));
      }
      const before = await q.invoke('get_active_watcher_count');
      const started = await q.invoke('start_file_watcher', { sessionId: 'os-session-1', workspacePath });
      const count = await q.invoke('get_active_watcher_count');
      const refused = await q.invoke('start_file_watcher', { sessionId: 'os-session-1', workspacePath: `${workspacePath}/missing` })
        .then(() => 'started', (e) => String(e));
      const still = await q.invoke('get_active_watcher_count');
      // The tool-call-driven watcher of the same session, which stop_file_watchers ends as well.
      s.acpBefore = await q.invoke('get_active_acp_watcher_count');
      await q.invoke('start_acp_file_watcher', { sessionId: 'os-session-1', workspacePath });
      const acp = await q.invoke('get_active_acp_watcher_count');
      return { before, started, count, refused, still, acp: acp - s.acpBefore };
    }, ws);
    assert.deepEqual(reply, {
      before: 0, started: null, count: 1, refused: `Workspace path does not exist: ${ws}/missing`, still: 1, acp: 1,
    });
    peer = startInotifywait(ws);
    await peer.ready;
    await sleep(700);  // past the start's cooldown
  });

  it('an append gives an EDIT backup of the starting bytes', async () => {
    sh(ws, 'echo more >> a.txt');
    const [e] = await until(() => heard(join(ws, 'a.txt')), 'the backup of a.txt');
    assert.equal(e.event, 'file-backup-created');
    assert.equal(e.backupType, 'EDIT');
    assert.equal(e.source, 'filewatcher');
    assert.equal(e.sessionId, 'os-session-1');
    assert.ok(e.backupFilePath.startsWith(join(rig.sandbox.home, '.quarn', 'projects')), e.backupFilePath);
    cmpBackup(e.backupFilePath, start('a.txt'));
  });

  it('a new file then a change give NEW, then EDIT from its first content', async () => {
    const file = join(ws, 'n.txt');
    sh(ws, 'echo first > n.txt && sleep 1.2 && echo second >> n.txt');
    const got = await until(async () => {
      const mine = await forFile(file);
      return mine.length >= 2 ? mine : null;
    }, 'both backups of n.txt');
    assert.deepEqual(got.map((e) => e.backupType), ['NEW', 'EDIT']);
    cmpBackup(got[1].backupFilePath, 'first\n');
  });

  it('a move backs up the old path before reporting it deleted; rm likewise', async () => {
    sh(ws, 'mv b.txt c.txt && rm d.txt');
    for (const name of ['b.txt', 'd.txt']) {
      const got = await until(async () => {
        const mine = await forFile(join(ws, name));
        return mine.some((e) => e.event === 'file-deleted') ? mine : null;
      }, `the deletion of ${name}`);
      assert.deepEqual(got.map((e) => e.event), ['file-backup-created', 'file-deleted']);
      cmpBackup(got[0].backupFilePath, start(name));
      assert.deepEqual(got[1], {
        event: 'file-deleted', sessionId: 'os-session-1', filePath: join(ws, name), isDeleted: true, success: true,
        source: 'filewatcher',
      });
    }
    const [moved] = await until(() => heard(join(ws, 'c.txt')), 'the new path of the move');
    assert.equal(moved.backupType, 'NEW');
  });

  it('two writes half a second apart give one backup; editor files and ignored files give none', async () => {
    sh(ws, 'echo one >> e.txt && sleep 0.5 && echo two >> e.txt');
    sh(ws, 'echo x > .e.txt.swp && echo x > e.txt.swp && echo x > 4913.tmp && echo x > notes.tmp.txt && ' +
      'echo x > app.log && echo y >> node_modules/pkg/index.js && echo x >> src/distance.ts');
    await until(() => heard(join(ws, 'src', 'distance.ts')), 'the backup of distance.ts');
    await sleep(1500);  // anything else those writes caused has arrived by now
    assert.equal((await forFile(join(ws, 'e.txt'))).length, 1);
    for (const f of ['.e.txt.swp', 'e.txt.swp', '4913.tmp', 'notes.tmp.txt', 'app.log', 'node_modules/pkg/index.js']) {
      assert.deepEqual(await forFile(join(ws, f)), [], f);
    }
  });

  it('covers what inotifywait saw, leaving out only what it filters', async () => {
    const ours = new Set((await events()).map((e) => e.filePath));
    const left = /(^|\/)(\.[^/]*|node_modules|[^/]*\.swp|[^/]*\.tmp|[^/]*\.tmp\.[^/]*|[^/]*\.log)(\/|$)/;
    const seen = peer.lines
      .map((l) => l.split('|'))
      .filter(([kinds]) => /MODIFY|CREATE|DELETE|MOVED/.test(kinds) && !kinds.includes('ISDIR'))
      .map(([, path]) => path);
    assert.ok(seen.length >= 8, peer.lines.join('\n'));
    for (const path of seen) {
      const rel = path.slice(ws.length + 1);
      if (left.test(rel)) continue;
      assert.ok(ours.has(path), `inotifywait saw ${path}; the page heard nothing of it`);
    }
  });

  it('stop_file_watchers ends the watch: nothing arrives after it answered', async () => {
    const stopped = await rig.value(async () => {
      const q = window.__QUARN__;
      const reply = await q.invoke('stop_file_watchers', { sessionId: 'os-session-1' });
      const heard = window.__osWatch.events.length;
      const count = await q.invoke('get_active_watcher_count');
      const acp = await q.invoke('get_active_acp_watcher_count') - window.__osWatch.acpBefore;
      const again = await q.invoke('stop_file_watcher', { sessionId: 'never-started' });
      return { reply, heard, count, acp, again };
    });
    assert.equal(stopped.reply, null);
    assert.equal(stopped.count, 0);
    assert.equal(stopped.acp, 0);
    assert.equal(stopped.again, null);
    sh(ws, 'echo late >> a.txt && echo x > after.txt && rm e.txt');
    await sleep(1500);
    assert.equal((await events()).length, stopped.heard);
  });
});
