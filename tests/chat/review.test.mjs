// The edit review in the real window: the snapshot store of the page works on the desktop's
// own file commands (its index appears under the sandbox's ~/.quarn), and Restore Checkpoint on
// the first message cuts the conversation, puts the message back into the composer and sends
// the sidecar the request to cut the agent's stored session at that position.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { lastUserTurn } from '../hub/anthropic_script.mjs';
import { makeProject, openProject, scriptedProgram } from './harness.mjs';

function script(body) {
  const { text, toolResult } = lastUserTurn(body);
  if (!(body.tools ?? []).length) return { text: 'Side answer.' };
  if (toolResult) return { text: 'The file is written.' };
  const write = text.match(/WRITE_FILE (\S+)/);
  if (write) return { toolUse: { name: 'Write', input: { file_path: write[1], content: 'new content\n' } } };
  return { text: 'Hello from the scripted model.' };
}

let rig;
scriptedProgram(script, 'review', (s) => ({ rig } = s));

const P = '[data-testid=chat-panel][data-visible=true]';

function panelState() {
  const panel = document.querySelector('[data-testid=chat-panel][data-visible=true]');
  if (!panel) return { panel: false };
  const q = (id) => [...panel.querySelectorAll(`[data-testid=${id}]`)];
  return {
    status: q('session-status')[0]?.dataset.status ?? null,
    sessionId: q('session-status')[0]?.dataset.sessionId ?? '',
    messages: q('message').map((m) => ({ role: m.dataset.role, id: m.dataset.messageId, text: m.innerText.trim().slice(0, 200) })),
    permissionCards: q('permission-card').length,
    send: q('send-button').length,
    composer: q('composer-input')[0]?.value ?? null,
  };
}

async function until(check, what, ms = 180_000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await rig.value(panelState);
    if (check(last)) return last;
    if (Date.now() > deadline) {
      await rig.shot(`timeout-${what.replace(/\W+/g, '-')}`).catch(() => {});
      throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last)}`);
    }
    await sleep(150);
  }
}

const idle = (s) => s.status === 'available' && s.sessionId !== '' && s.send > 0;

function traffic() {
  const dir = join(rig.sandbox.home, '.quarn', 'logs');
  if (!existsSync(dir)) return [];
  const out = [];
  for (const f of readdirSync(dir).filter((n) => n.endsWith('.jsonl')))
    for (const line of readFileSync(join(dir, f), 'utf8').split('\n')) {
      try {
        if (line) out.push(JSON.parse(line));
      } catch {
        // a line still being written
      }
    }
  return out;
}

describe('the edit review in the window', () => {
  it('keeps its snapshot index beside the desktop backups and restores the first checkpoint', async () => {
    const project = makeProject(rig, 'review');
    writeFileSync(join(project, 'a.txt'), 'a\n');
    const git = (...args) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', ...args], { cwd: project, encoding: 'utf8' });
    git('init', '-q');
    git('add', '.');
    git('commit', '-qm', 'start');
    await openProject(rig, project, 'review');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    const ready = await until(idle, 'a ready Claude Code session');

    const prompt = `Please WRITE_FILE ${join(project, 'new.txt')}`;
    await rig.type(`${P} [data-testid=composer-input]`, prompt, 'the composer');
    await rig.click(`${P} [data-testid=send-button]:not([disabled])`, 'the send button');
    await until((x) => x.permissionCards === 1, 'the permission card');
    await rig.click(`${P} [data-testid=permission-option][data-kind=allow_once]`, 'the Allow option');
    await until((x) => idle(x) && x.messages.some((m) => m.text.includes('The file is written.')), 'the end of the turn');
    assert.equal(readFileSync(join(project, 'new.txt'), 'utf8'), 'new content\n');

    // The store hashes with the page's own SHA-256 and writes through the native commands.
    assert.equal(await rig.value(() => window.isSecureContext && typeof crypto.subtle?.digest === 'function'), true);
    const projectId = createHash('sha256').update(project).digest('hex').slice(0, 32);
    const index = join(rig.sandbox.home, '.quarn', 'projects', projectId, 'snapshots', ready.sessionId, 'index.json');
    assert.deepEqual(JSON.parse(readFileSync(index, 'utf8')).sessionId, ready.sessionId);
    await rig.shot('round-done');

    // Restore Checkpoint on the first message (its actions show on hover; a page click stands in).
    await rig.value((sel) => {
      document.querySelector(sel).click();
      return true;
    }, `${P} [data-testid=message][data-role=user] [data-testid=message-restore]`);
    await rig.click('[data-testid=restore-confirm]', 'the Continue button');
    const restored = await until((x) => x.messages.length === 0 && x.composer === prompt, 'the restored checkpoint');
    assert.equal(restored.composer, prompt);
    await rig.shot('checkpoint-restored');
    const deadline = Date.now() + 60_000;
    let revert;
    // The request reaches the sidecar; whether the sidecar can cut the agent's stored session is
    // its own matter (the page relies on neither its answer nor its failure).
    while (!(revert = traffic().find((l) => l.kind === 'request' && /quarn\/session\/revertToMessage$/.test(l.method ?? '')))) {
      assert.ok(Date.now() < deadline, 'the revert never reached the sidecar');
      await sleep(200);
    }
    assert.equal(revert.params?.messagePosition, 0, JSON.stringify(revert));
  });
});
