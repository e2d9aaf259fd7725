// The web UI in the real window: welcome page, opening a project, the recent list's bound,
// restoring the last project after a restart, a deleted last project, and the window's own
// buttons. One sandbox (home, XDG folders) lives through the whole file, so the program's stored
// state carries from one start to the next as it does for a user.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { join, basename } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  Session,
  cleanup,
  makeSandbox,
  quarnBinary,
  sandboxEnv,
  startDriver,
  startXvfb,
  wd as wdAt,
} from '../desktop/harness.mjs';

let xvfb;
let wm;
let driver;
let sandbox;
let session;

const appData = () => join(sandbox.data, 'dev.quarn.app');

const wd = (method, path, body) => wdAt(driver.base, method, `/session/${session.id}${path}`, body);

// A real pointer click through WebDriver on the first element matching `css`. While the page
// starts it may re-render under the pointer; a click that found no element is tried again.
async function click(css) {
  let last;
  for (let i = 0; i < 50; i++) {
    try {
      await session.waitFor(`() => !!document.querySelector(${JSON.stringify(css)})`);
      const el = await wd('POST', '/element', { using: 'css selector', value: css });
      await wd('POST', `/element/${Object.values(el)[0]}/click`, {});
      return;
    } catch (e) {
      last = e;
      await sleep(100);
    }
  }
  throw last;
}

// The pids of quarn processes of this sandbox.
function programPids() {
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')[0];
      const env = readFileSync(`/proc/${name}/environ`, 'utf8');
      if (cmd === quarnBinary && env.includes(`HOME=${sandbox.home}\0`)) pids.push(Number(name));
    } catch {
      // gone or not ours
    }
  }
  return pids;
}

async function waitForExit() {
  for (let i = 0; i < 100 && programPids().length > 0; i++) await sleep(100);
  assert.deepEqual(programPids(), [], 'the program is still running');
}

async function startProgram() {
  session = await Session.create(driver.base, quarnBinary);
  await session.waitFor(() => !!document.querySelector('[data-testid=workspace]'), { tries: 200 });
}

async function stopProgram() {
  await session.delete();
  await waitForExit();
}

// The welcome page's text once it is shown. Start-up may briefly replace the page with a loading
// mark while the agents are listed, so the text is read in the same step that finds the page.
const welcomeText = (pattern) =>
  session.waitFor(
    `() => { const el = document.querySelector('[data-testid=welcome-page]'); return !!el && ${pattern}.test(el.innerText) && el.innerText; }`,
    { tries: 200 },
  );

const welcomeShown = () => session.run(() => !!document.querySelector('[data-testid=welcome-page]'));
const projectName = () =>
  session.run(() => document.querySelector('.project-menu .project-name')?.textContent ?? null);
const storedRecent = () =>
  session.run(() =>
    JSON.parse(localStorage.getItem('recent-projects-storage') ?? '{"state":{"recentProjects":[]}}').state.recentProjects.map(
      (p) => p.path,
    ),
  );

function project(name) {
  const dir = join(sandbox.home, 'projects', name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

before(async () => {
  xvfb = await startXvfb();
  sandbox = makeSandbox();
  const env = sandboxEnv(sandbox, xvfb.display);
  // A window manager, so that maximising and minimising have someone to ask.
  wm = spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' });
  wm.on('error', (e) => console.error('no window manager for the test display:', e.message));
  await sleep(500);
  driver = await startDriver(env);
});

after(async () => {
  await session?.delete();
  driver?.stop();
  wm?.kill();
  xvfb?.stop();
  if (sandbox) await cleanup(sandbox);
});

describe('the web UI in the window', () => {
  it('shows the welcome page on a first start', async () => {
    await startProgram();
    const text = await welcomeText('/No recent projects/');
    assert.match(text, /Open Project/);
    // No strip and no project menu until a project is open.
    assert.equal((await session.run(() => !!document.querySelector('[data-testid=worker-strip]'))).ok, false);
    assert.equal((await projectName()).ok, null);
    // Linux draws its own window buttons, since the window has no system frame.
    const buttons = await session.run(() => [...document.querySelectorAll('.window-button')].map((b) => b.title));
    assert.deepEqual(buttons.ok, ['Minimize', 'Maximize', 'Close']);
    // The default project folder was made in the home folder.
    assert.ok(existsSync(join(sandbox.home, 'QuarnProject')));
  });

  it('opening a recent project shows the workspace frame and saves the last project', async () => {
    const alpha = project('alpha');
    await session.run((path) => {
      const entry = { id: '1', name: 'alpha', path, isGitRepo: false, lastOpened: 1 };
      localStorage.setItem('recent-projects-storage', JSON.stringify({ state: { recentProjects: [entry] }, version: 1 }));
      location.reload();
    }, alpha);
    await session.waitFor(() => !!document.querySelector('.recent-item'), { tries: 200 });
    await click('.recent-item');
    await session.waitFor(() => document.querySelector('[data-testid=workspace]')?.dataset.welcome === 'off');
    // The welcome page fades out, then goes.
    await session.waitFor(() => !document.querySelector('[data-testid=welcome-page]'), { tries: 20 });
    assert.equal((await projectName()).ok, 'alpha');
    assert.equal((await session.run(() => !!document.querySelector('[data-testid=conversation-side]'))).ok, true);
    assert.equal(readFileSync(join(appData(), 'last-project-storage.txt'), 'utf8').trim(), alpha);
  });

  it('restores the last project after a restart', async () => {
    await stopProgram();
    await startProgram();
    await session.waitFor(() => document.querySelector('[data-testid=workspace]')?.dataset.welcome === 'off', { tries: 200 });
    assert.equal((await projectName()).ok, 'alpha');
    assert.equal((await welcomeShown()).ok, false);
  });

  it('goes back to the welcome page when the last project was deleted', async () => {
    await stopProgram();
    rmSync(join(sandbox.home, 'projects', 'alpha'), { recursive: true, force: true });
    await startProgram();
    await welcomeText('/No recent projects/');
    assert.equal((await projectName()).ok, null);
    assert.deepEqual((await storedRecent()).ok, []);
  });

  it('keeps the recent list to ten projects, most recent first', async () => {
    const seeded = Array.from({ length: 10 }, (_, i) => ({
      id: String(i + 1),
      name: `p${i}`,
      path: project(`p${i}`),
      isGitRepo: false,
      lastOpened: 1000 - i,
    }));
    await session.run((list) => {
      localStorage.setItem('recent-projects-storage', JSON.stringify({ state: { recentProjects: list }, version: 1 }));
    }, seeded);
    await stopProgram();
    // The eleventh project arrives as the program's last project.
    const newest = project('newest');
    writeFileSync(join(appData(), 'last-project-storage.txt'), newest);
    await startProgram();
    await session.waitFor(() => document.querySelector('[data-testid=workspace]')?.dataset.welcome === 'off', { tries: 200 });
    assert.equal((await projectName()).ok, 'newest');
    const recent = (await storedRecent()).ok;
    assert.equal(recent.length, 10);
    assert.equal(recent[0], newest);
    assert.ok(!recent.includes(seeded[9].path), 'the least recently opened project is dropped');
    // The project menu lists the three most recent.
    await click('.project-menu .menu-trigger');
    const listed = await session.run(() => [...document.querySelectorAll('.menu-recent-name')].map((e) => e.textContent));
    assert.deepEqual(listed.ok, ['newest', 'p0', 'p1']);
  });

  it('the window buttons maximise, restore, minimise and close the window', async () => {
    const state = (op) => session.run((o) => window.__QUARN__.invoke(`plugin:window|${o}`), op);
    await session.run(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    await click('.window-button[title=Maximize]');
    await session.waitFor(() => window.__QUARN__.invoke('plugin:window|is_maximized'));
    await session.waitFor(() => !!document.querySelector('.window-button[title=Restore]'));
    await click('.window-button[title=Restore]');
    await session.waitFor(async () => !(await window.__QUARN__.invoke('plugin:window|is_maximized')));
    // A minimised window paints nothing, and a WebDriver click waits for the next paint; this
    // click is the page's own.
    await session.run(() => document.querySelector('.window-button[title=Minimize]').click());
    await session.waitFor(() => window.__QUARN__.invoke('plugin:window|is_minimized'));
    assert.equal((await state('is_minimized')).ok, true);
    await session.run(() => window.__QUARN__.invoke('plugin:window|set_focus'));
    await session.waitFor(async () => !(await window.__QUARN__.invoke('plugin:window|is_minimized')));
    // The window and its program go away under this click, so WebDriver may answer it with an
    // error (or not at all before the session is gone): the program's exit is what is checked.
    await session.waitFor(() => !!document.querySelector('.window-button[title=Close]'));
    const close = await wd('POST', '/element', { using: 'css selector', value: '.window-button[title=Close]' });
    await wd('POST', `/element/${Object.values(close)[0]}/click`, {}).catch(() => {});
    await waitForExit();
    session = undefined;
  });
});
