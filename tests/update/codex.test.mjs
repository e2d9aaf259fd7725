// A Codex worker in the real window, from a fresh home and with the network unreachable (every
// proxy variable names a closed loopback port, loopback itself excepted): the program installs codex-acp from its shipped
// archive at start-up, the sidecar starts it, and its session asks the user to sign in.
import { after, before, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Rig, makeProject, openProject } from '../chat/harness.mjs';

const unreachable = 'http://127.0.0.1:9';
let rig;

before(async () => {
  rig = await Rig.start({
    name: 'codex',
    // Loopback stays direct: the driver reaches the window through it.
    env: {
      HTTPS_PROXY: unreachable,
      HTTP_PROXY: unreachable,
      ALL_PROXY: unreachable,
      https_proxy: unreachable,
      http_proxy: unreachable,
      all_proxy: unreachable,
      NO_PROXY: '127.0.0.1,localhost,::1',
      no_proxy: '127.0.0.1,localhost,::1',
    },
  });
});
after(async () => rig?.stop());

it('starts a Codex session that asks for sign-in', async () => {
  const codexDir = join(rig.sandbox.home, '.quarn', 'agents', 'codex');
  const versions = readdirSync(codexDir);
  assert.equal(versions.length, 1, `one installed version: ${versions}`);
  const binary = join(codexDir, versions[0], 'codex-acp');
  assert.ok(existsSync(binary) && statSync(binary).mode & 0o100, 'installed with its exec bit');

  const project = makeProject(rig, 'codex-project');
  await openProject(rig, project, 'codex-project');
  await rig.click('[data-testid=agent-option][data-agent-id=codex]', 'the Codex worker');
  // The session's start is refused with "Authentication required" by codex-acp itself, and the
  // composer offers the sign-in.
  await rig.waitFor(
    () => {
      const panel = document.querySelector('[data-testid=chat-panel][data-visible=true]');
      return panel?.querySelector('[data-testid=session-status]')?.dataset.status === 'auth_required' &&
        !!panel.querySelector('[data-testid=sign-in-widget]');
    },
    'the sign-in request of the Codex session',
    { ms: 240_000 },
  );
  const traffic = readdirSync(join(rig.sandbox.home, '.quarn', 'logs')).filter((f) => f.endsWith('.jsonl'));
  const lines = traffic.flatMap((f) => readFileSync(join(rig.sandbox.home, '.quarn', 'logs', f), 'utf8').split('\n'));
  assert.ok(lines.some((l) => l.includes('"quarn/agentId":"codex"')), 'the Codex instance was asked for');
  await rig.shot('update-codex-sign-in');
});
