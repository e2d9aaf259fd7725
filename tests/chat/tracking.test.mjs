// Change tracking through the real program: the page's commands start a session's watch over a
// real workspace, and the real Claude Code adapter (its own Read and Write tools, on the scripted
// Anthropic endpoint) changes files in it. The program must back up the starting content of what
// the agent changed, and only of what lies inside the workspace.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { makeProject, panelState, scriptedProgram, untilState } from './harness.mjs';

// The prompt "EDIT <path> <base64>" reads the file, then writes the content; "WRITE <path>
// <base64>" only writes. Calls without tools are Claude Code's side calls (titles, summaries).
function script(body) {
  if (!(body.tools ?? []).length) return { text: 'Side answer.' };
  const msgs = body.messages ?? [];
  let i = msgs.length - 1;
  let cmd;
  for (; i >= 0; i--) {
    const m = msgs[i];
    if (m.role !== 'user') continue;
    const text = typeof m.content === 'string'
      ? m.content
      : m.content.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
    cmd = text.match(/\b(EDIT|WRITE) (\S+) (\S+)/);
    if (cmd) break;
  }
  if (!cmd) return { text: 'Nothing to do.' };
  const used = msgs.slice(i + 1)
    .filter((m) => m.role === 'assistant' && Array.isArray(m.content))
    .flatMap((m) => m.content)
    .filter((b) => b.type === 'tool_use')
    .map((b) => b.name);
  const [, verb, file, b64] = cmd;
  if (verb === 'EDIT' && !used.includes('Read')) return { toolUse: { name: 'Read', input: { file_path: file } } };
  if (!used.includes('Write')) {
    return { toolUse: { name: 'Write', input: { file_path: file, content: Buffer.from(b64, 'base64').toString('utf8') } } };
  }
  return { text: 'Done.' };
}

let rig;
scriptedProgram(script, 'tracking', (s) => ({ rig } = s));

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

// A 1x1 PNG.
const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
  '1f15c4890000000d49444154789c6360000002000100e221bc330000000049454e44ae426082', 'hex');

async function until(fn, what, ms = 120_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

// Runs one prompt in the page's session and answers its reply; permission requests are allowed.
function prompt(text) {
  return rig.value(async (t) => {
    const s = window.__tracking;
    return window.__QUARN__.invoke('service_prompt', {
      agentInstanceId: s.instance, sessionId: s.sessionId, prompt: [{ type: 'text', text: t }],
    });
  }, text);
}

const events = () => rig.value(() => window.__tracking.events);

// The agent writes a new marker file and the test waits for its backup: the backups of every
// earlier call, whose processing began before, have been made by then.
let settled = 0;
let markers;
async function settle() {
  const file = join(markers, `marker-${++settled}.txt`);
  await prompt(`Please WRITE ${file} ${b64('marker\n')}`);
  await until(async () => (await events()).some((e) => e.filePath === file && e.backupType === 'NEW'), `the backup of ${file}`);
}

describe('change tracking of a real agent session', () => {
  let ws;
  let outside;
  let sessionId;
  const original = 'export const a = 1;\n// the starting bytes\r\n\ttab\n';

  it('start_file_watchers scans the workspace and logs its counters', async () => {
    // The page starts a chat session of its own for the default project, and that session's
    // watcher counts among the ones below. A session is offered only once its watchers run, so
    // once the page's start has settled the counts change only by what this test does.
    await untilState(
      rig,
      () => rig.value(panelState),
      (s) => (s.status === 'available' && s.sessionId) || s.status === 'unavailable' || s.status === 'auth_required',
      "the page's own chat session start",
    );
    ws = makeProject(rig, 'tracking');
    mkdirSync(join(ws, '.git'), { recursive: true });
    writeFileSync(join(ws, '.git', 'config'), '[core]\n');
    mkdirSync(join(ws, 'node_modules', 'pkg'), { recursive: true });
    writeFileSync(join(ws, 'node_modules', 'pkg', 'index.js'), 'module.exports = 1;\n');
    writeFileSync(join(ws, 'logo.png'), PNG);
    writeFileSync(join(ws, 'big.txt'), 'b'.repeat(300_000));
    mkdirSync(join(ws, 'src'), { recursive: true });
    writeFileSync(join(ws, 'src', 'a.ts'), original);
    writeFileSync(join(ws, 'src', 'b.ts'), 'export const b = 2;\n');
    writeFileSync(join(ws, 'README.md'), '# tracking\n');
    markers = join(ws, 'markers');
    mkdirSync(markers);
    outside = join(rig.sandbox.home, 'outside');
    mkdirSync(outside, { recursive: true });
    symlinkSync(outside, join(ws, 'escape'));

    const started = await rig.value(async (projectPath) => {
      const q = window.__QUARN__;
      const s = { events: [] };
      window.__tracking = s;
      await q.listen('file-backup-created', (e) => s.events.push({ event: 'file-backup-created', ...e.payload }));
      await q.listen('file-deleted', (e) => s.events.push({ event: 'file-deleted', ...e.payload }));
      await q.listen('agent-permission-request', (e) => {
        const allow = e.payload.options.find((o) => o.kind === 'allow_once') ?? e.payload.options[0];
        q.invoke('agent_permission_respond', {
          agentId: e.payload.agentId, sessionId: e.payload.sessionId, toolCallId: e.payload.toolCallId,
          optionId: allow.optionId,
        });
      });
      const init = await q.invoke('service_initialize_agent', { agentId: 'claude-code' }).catch((e) => {
        if (!String(e).includes('Please try initializing again')) throw e;
        return q.invoke('service_initialize_agent', { agentId: 'claude-code' });
      });
      s.instance = init._meta['quarn/agentInstanceId'];
      const session = await q.invoke('service_new_session', {
        agentInstanceId: s.instance, agentId: 'claude-code', projectPath, mcpServers: [], env: {},
      });
      s.sessionId = session.sessionId;
      const before = await q.invoke('get_active_acp_watcher_count');
      const reply = await q.invoke('start_file_watchers', { sessionId: s.sessionId, workspacePath: projectPath, agentId: 'claude-code' });
      const after = await q.invoke('get_active_acp_watcher_count');
      const refused = await q.invoke('start_file_watchers', {
        sessionId: 'other', workspacePath: `${projectPath}/missing`, agentId: 'codex',
      }).then(() => 'started', (e) => String(e));
      return { reply, before, after, refused, sessionId: s.sessionId };
    }, ws);
    sessionId = started.sessionId;
    assert.equal(started.reply, null);
    assert.equal(started.after, started.before + 1, JSON.stringify(started));
    assert.equal(started.refused, `Workspace path does not exist: ${ws}/missing`);
    // The program's log keeps warnings and errors only: the scan's counters (info) are checked by
    // the unit tests, and here by what the shadow copy holds (the edits below).
    assert.match(rig.log(), /\[AcpFileWatcher\] ❌ Workspace path does not exist: .*\/missing/);
    // The tracking ignores what the agent does in the first moments of a watch.
    await sleep(600);
  });

  it("an agent's edit gives one backup holding the starting bytes, and an EDIT event", async () => {
    const file = join(ws, 'src', 'a.ts');
    await prompt(`Please EDIT ${file} ${b64('export const a = 42;\n')}`);
    assert.equal(readFileSync(file, 'utf8'), 'export const a = 42;\n');
    const [backup] = await until(async () => {
      const mine = (await events()).filter((e) => e.filePath === file);
      return mine.length ? mine : null;
    }, 'the backup event of the edit');
    assert.equal(backup.event, 'file-backup-created');
    assert.equal(backup.backupType, 'EDIT');
    assert.equal(backup.sessionId, sessionId);
    assert.equal(backup.source, 'acp_filewatcher');
    assert.equal(backup.success, true);
    assert.ok(backup.backupFilePath.startsWith(join(rig.sandbox.home, '.quarn', 'projects')), backup.backupFilePath);
    const reference = join(rig.sandbox.root, 'a.ts.original');
    writeFileSync(reference, original);
    execFileSync('cmp', [backup.backupFilePath, reference]);
  });

  it("an agent's new file gives a NEW backup of what it wrote", async () => {
    const file = join(ws, 'src', 'new.ts');
    await prompt(`Please WRITE ${file} ${b64('export {};\n')}`);
    const [made] = await until(async () => {
      const mine = (await events()).filter((e) => e.filePath === file);
      return mine.length ? mine : null;
    }, 'the backup event of the new file');
    assert.equal(made.backupType, 'NEW');
    assert.equal(readFileSync(made.backupFilePath, 'utf8'), 'export {};\n');
  });

  it('an edit that restores the starting content, or one in node_modules, gives nothing', async () => {
    const file = join(ws, 'src', 'a.ts');
    const dep = join(ws, 'node_modules', 'pkg', 'index.js');
    await prompt(`Please EDIT ${file} ${b64(original)}`);
    assert.equal(readFileSync(file, 'utf8'), original);
    await prompt(`Please EDIT ${dep} ${b64('module.exports = 2;\n')}`);
    assert.equal(readFileSync(dep, 'utf8'), 'module.exports = 2;\n');
    await settle();
    assert.equal((await events()).filter((e) => e.filePath === file).length, 1);
    assert.deepEqual((await events()).filter((e) => e.filePath === dep), []);
  });

  it('a location outside the workspace, or through a link leaving it, is refused', async () => {
    const direct = join(outside, 'direct.txt');
    const linked = join(ws, 'escape', 'linked.txt');
    writeFileSync(direct, 'outside before\n');
    writeFileSync(join(outside, 'linked.txt'), 'linked before\n');
    for (const file of [direct, linked]) {
      await prompt(`Please EDIT ${file} ${b64('changed by the agent\n')}`);
      assert.equal(readFileSync(file, 'utf8'), 'changed by the agent\n');
      await until(() => rig.log().includes(`[AcpFileWatcher] 🚫 Ignoring file outside the workspace ${ws}: ${file}\n`),
        `the refusal of ${file}`);
    }
    await settle();
    const seen = (await events()).filter((e) => e.filePath.startsWith(outside) || e.filePath.includes('escape'));
    assert.deepEqual(seen, []);
    const store = join(rig.sandbox.home, '.quarn', 'projects');
    const backups = execFileSync('find', [store, '-type', 'f']).toString().trim().split('\n');
    assert.equal(backups.length, 2 + settled, backups.join('\n'));  // the edit, the new file and the markers
    for (const b of backups) assert.ok(!readFileSync(b, 'utf8').includes('before'), b);
  });

  it('stopping the watch forgets the session', async () => {
    const counts = await rig.value(async () => {
      const q = window.__QUARN__;
      const s = window.__tracking;
      const before = await q.invoke('get_active_acp_watcher_count');
      await q.invoke('stop_acp_file_watcher', { sessionId: s.sessionId });
      const after = await q.invoke('get_active_acp_watcher_count');
      await q.invoke('service_destroy_instance', { agentInstanceId: s.instance });
      return { before, after };
    });
    assert.equal(counts.after, counts.before - 1);
    assert.ok(existsSync(join(rig.sandbox.home, '.quarn', 'projects')));
  });

  it('a reload ends the watchers the page started: the counts are back to what one page starts', async () => {
    const counts = async () => {
      const q = window.__QUARN__;
      return { acp: await q.invoke('get_active_acp_watcher_count'), os: await q.invoke('get_active_watcher_count') };
    };
    // What the page runs by itself (its own chat session's watch), then three more watches of it,
    // of both kinds and through each start command.
    const own = await rig.value(counts);
    await rig.value(async (projectPath) => {
      const q = window.__QUARN__;
      await q.invoke('start_file_watchers', { sessionId: 'reload-combined', workspacePath: projectPath, agentId: 'claude-code' });
      await q.invoke('start_acp_file_watcher', { sessionId: 'reload-acp', workspacePath: projectPath });
      await q.invoke('start_file_watcher', { sessionId: 'reload-os', workspacePath: projectPath });
    }, ws);
    assert.deepEqual(await rig.value(counts), { acp: own.acp + 2, os: own.os + 1 });

    await rig.value(() => {
      window.__quarnBeforeReload = true;
      location.reload();
    });
    await rig.waitFor(() => !window.__quarnBeforeReload && !!document.querySelector('[data-testid=workspace]'), 'the reloaded page');
    // The new page offers its own session once that session's watch runs.
    await untilState(
      rig,
      () => rig.value(panelState),
      (s) => (s.status === 'available' && s.sessionId) || s.status === 'unavailable' || s.status === 'auth_required',
      "the reloaded page's own chat session start",
    );
    assert.deepEqual(await rig.value(counts), own);
    assert.doesNotMatch(rig.log(), /Failed to stop the/);
  });
});
