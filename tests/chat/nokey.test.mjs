// A new user without a key, in the real window with the real program, its sidecar and the Claude
// Code adapter: when the agent cannot start (here its Node.js process dies at once: the variable
// NODE_OPTIONS, which travels with the environment from the program to the agent, loads a script
// that throws), the chat says why and offers another try instead of "Loading..." for ever, and
// while it waits for the user nothing in the page animates. Once the script no longer throws, the
// retry starts the session. The model endpoint is a loopback server, so nothing leaves the
// machine.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startAnthropicScript } from '../hub/anthropic_script.mjs';
import { Rig, claudeEnv, makeProject, openProject } from './harness.mjs';

let model;
let rig;
const scratch = mkdtempSync(join(tmpdir(), 'quarn-nokey-'));
const preload = join(scratch, 'agent-start.cjs');

before(async () => {
  writeFileSync(preload, "throw new Error('this agent cannot start');\n");
  model = await startAnthropicScript(() => ({ text: 'unused' }));
  const env = { ...claudeEnv(model.url), NODE_OPTIONS: `--require ${preload}` };
  delete env.ANTHROPIC_API_KEY;
  rig = await Rig.start({ env, name: 'nokey' });
});

after(async () => {
  try {
    await rig?.stop();
  } finally {
    await model?.close();
    rmSync(scratch, { recursive: true, force: true });
  }
});

const P = '[data-testid=chat-panel][data-visible=true]';

// What the composer bar of the visible panel shows.
function bar() {
  const panel = document.querySelector('[data-testid=chat-panel][data-visible=true]');
  if (!panel) return { panel: false };
  const one = (id) => panel.querySelector(`[data-testid=${id}]`);
  return {
    panel: true,
    status: one('session-status')?.dataset.status ?? null,
    loading: !!one('composer-loading'),
    failed: !!one('start-failed'),
    error: one('start-error')?.textContent ?? null,
    retry: !!one('start-retry'),
    signIn: !!one('sign-in-widget'),
    send: !!one('send-button'),
  };
}

// Animations running in the page, and animation frames asked for in `ms`.
function stillness(ms) {
  return new Promise((resolve) => {
    let frames = 0;
    const ask = window.requestAnimationFrame;
    window.requestAnimationFrame = (cb) => {
      frames += 1;
      return ask.call(window, cb);
    };
    setTimeout(() => {
      window.requestAnimationFrame = ask;
      const running = document
        .getAnimations()
        .filter((a) => a.playState === 'running')
        .map((a) => `${a.animationName ?? a.constructor.name} on ${a.effect?.target?.className?.baseVal ?? a.effect?.target?.className ?? '?'}`);
      resolve({ frames, running });
    }, ms);
  });
}

describe('a new user without a key', () => {
  it('sees why the agent did not start, with a retry, and nothing spinning while it waits', async () => {
    await openProject(rig, makeProject(rig, 'demo'), 'demo');
    await rig.click('[data-testid=agent-option][data-agent-id=claude-code]', 'the Claude Code worker');
    const deadline = Date.now() + 240_000;
    let state;
    for (;;) {
      state = await rig.value(bar);
      if (state.panel && state.status !== 'pending' && state.status !== 'none') break;
      if (Date.now() > deadline) {
        await rig.shot('still-waiting').catch(() => {});
        assert.fail(`the chat still waits: ${JSON.stringify(state)}`);
      }
      await sleep(250);
    }
    await rig.shot('start-failed');
    assert.equal(state.status, 'unavailable', JSON.stringify(state));
    assert.equal(state.failed, true, JSON.stringify(state));
    assert.equal(state.loading, false);
    assert.ok(state.error && state.error.length > 0, JSON.stringify(state));
    assert.equal(state.retry, true);
    const still = await rig.value(stillness, 2000);
    assert.deepEqual(still, { frames: 0, running: [] });

    writeFileSync(preload, '// the agent may start now\n');
    await rig.click(`${P} [data-testid=start-retry]`, 'the retry');
    await rig.waitFor(
      `() => document.querySelector(${JSON.stringify(`${P} [data-testid=session-status]`)})?.dataset.status === 'available'
        && !!document.querySelector(${JSON.stringify(`${P} [data-testid=send-button]`)})`,
      'the session after the retry',
      { ms: 240_000 },
    );
    await rig.shot('started-after-retry');
  });
});
