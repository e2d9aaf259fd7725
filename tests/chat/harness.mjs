// Harness of the chat end-to-end tests: the real `quarn` window under Xvfb (with openbox as window
// manager), driven through WebKitWebDriver, with the real sidecar and the Claude Code adapter from
// the build's shipped agent archive. The only thing scripted is the Anthropic Messages endpoint,
// which the adapter reaches through ANTHROPIC_BASE_URL: the variable travels from this process to
// the driver, to the program, to the sidecar and on to the agent it starts.
import { spawn } from 'node:child_process';
import { after, before } from 'node:test';
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startAnthropicScript } from '../hub/anthropic_script.mjs';
import { Session, makeSandbox, readLog, sandboxEnv, startDriver, startXvfb, wd } from '../desktop/harness.mjs';

export const quarnBinary = process.env.QUARN_BINARY;
// Screenshots and logs of a run; kept after the run.
export const outputDir = process.env.QUARN_TEST_OUTPUT ?? join(process.cwd(), 'chat-e2e-output');

// What the Claude Code CLI needs to talk to a loopback endpoint with a dummy key and nothing else.
export function claudeEnv(modelUrl) {
  return {
    ANTHROPIC_BASE_URL: modelUrl,
    ANTHROPIC_API_KEY: 'sk-ant-test-dummy',
    IS_SANDBOX: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_AUTOUPDATER: '1',
    DISABLE_TELEMETRY: '1',
    NO_PROXY: '127.0.0.1,localhost',
  };
}

// The set-up of a test file: the scripted Anthropic endpoint and the program, started before the
// file's tests (and handed to `ready`) and stopped after them. A test that puts a new rig into the
// holder returned has that one stopped. (Node 20 runs a file's top-level before hooks without
// waiting for each other, so the file learns of them through `ready`, not through a hook of its own.)
export function scriptedProgram(script, name, ready) {
  const setup = { model: undefined, rig: undefined };
  before(async () => {
    setup.model = await startAnthropicScript(script);
    setup.rig = await Rig.start({ env: claudeEnv(setup.model.url), name });
    ready(setup);
  });
  after(async () => {
    try {
      await setup.rig?.stop();
    } finally {
      await setup.model?.close();
    }
  });
  return setup;
}

// Generous bounds: the first agent start unpacks the archive, and the CI machine has two cores.
const SCRIPT_TIMEOUT_MS = 300_000;

export class Rig {
  // `binary` is the program to run, `env` what it gets on top of the sandbox's own variables.
  static async start({ binary = quarnBinary, env = {}, name = 'run', outDir = outputDir } = {}) {
    const rig = new Rig();
    rig.name = name;
    rig.shotDir = join(outDir, name);
    // Only this run's pictures: an earlier run's would be mistaken for this one's.
    rmSync(rig.shotDir, { recursive: true, force: true });
    mkdirSync(rig.shotDir, { recursive: true });
    rig.shots = [];
    rig.xvfb = await startXvfb();
    rig.sandbox = makeSandbox();
    rig.env = sandboxEnv(rig.sandbox, rig.xvfb.display, env);
    rig.wm = spawn('openbox', ['--sm-disable'], { env: rig.env, stdio: 'ignore' });
    rig.wm.on('error', (e) => console.error('no window manager for the test display:', e.message));
    await sleep(500);
    rig.driver = await startDriver(rig.env);
    rig.session = await Session.create(rig.driver.base, binary);
    await rig.wd('POST', '/timeouts', { script: SCRIPT_TIMEOUT_MS });
    await rig.session.waitFor(() => !!document.querySelector('[data-testid=workspace]'), { tries: 600 });
    return rig;
  }

  wd(method, path, body) {
    return wd(this.driver.base, method, `/session/${this.session.id}${path}`, body);
  }

  run(fn, ...args) {
    return this.session.run(fn, ...args);
  }

  // Runs `fn` in the page and answers its value, or throws the page's error.
  async value(fn, ...args) {
    const r = await this.session.run(fn, ...args);
    if (r.err !== undefined) throw new Error(`in the page: ${r.err}`);
    return r.ok;
  }

  // Waits until `fn` (a function source, or a function) answers something truthy in the page.
  waitFor(fn, what, { ms = 120_000, pause = 100 } = {}) {
    return this.waitForValue(fn, what, { ms, pause });
  }

  async waitForValue(fn, what, { ms = 120_000, pause = 100 } = {}) {
    const deadline = Date.now() + ms;
    let last;
    for (;;) {
      last = await this.session.run(fn);
      if (last.ok) return last.ok;
      if (Date.now() > deadline) {
        await this.shot(`timeout-${what.replace(/\W+/g, '-')}`).catch(() => {});
        throw new Error(`timed out waiting for ${what} (last ${JSON.stringify(last)})`);
      }
      await sleep(pause);
    }
  }

  // The WebDriver element id of the first element matching `css`, once there is one.
  async element(css, what = css) {
    await this.waitFor(`() => !!document.querySelector(${JSON.stringify(css)})`, what);
    const el = await this.wd('POST', '/element', { using: 'css selector', value: css });
    return Object.values(el)[0];
  }

  // A real pointer click through WebDriver. The page may re-render under the pointer between the
  // look-up and the click (a stale element); such a click is tried again.
  async click(css, what = css) {
    let last;
    for (let i = 0; i < 50; i++) {
      try {
        const id = await this.element(css, what);
        await this.wd('POST', `/element/${id}/click`, {});
        return;
      } catch (e) {
        last = e;
        await sleep(200);
      }
    }
    throw last;
  }

  // Types `text` into the element matching `css` as key strokes ("\uE007" is Enter).
  async type(css, text, what = css) {
    let last;
    for (let i = 0; i < 20; i++) {
      try {
        const id = await this.element(css, what);
        await this.wd('POST', `/element/${id}/value`, { text });
        return;
      } catch (e) {
        last = e;
        await sleep(200);
      }
    }
    throw last;
  }

  // Saves a screenshot of the window as <output>/<run>/<NN>-<name>.png and answers its path.
  async shot(name) {
    const file = join(this.shotDir, `${String(this.shots.length + 1).padStart(2, '0')}-${name}.png`);
    writeFileSync(file, await this.session.screenshot());
    this.shots.push(file);
    return file;
  }

  log() {
    return readLog(this.sandbox);
  }

  // The pids of every process that runs with this sandbox's home: the program, its sidecar, the
  // agents and their children, and the driver, window manager and X server of the run.
  sandboxPids() {
    const pids = [];
    if (!this.sandbox) return pids;
    const mark = `HOME=${this.sandbox.home}\0`;
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
      try {
        if (readFileSync(`/proc/${name}/environ`, 'utf8').includes(mark)) pids.push(Number(name));
      } catch {
        // gone, or not ours to read
      }
    }
    return pids;
  }

  async stop({ keepLog = true } = {}) {
    if (keepLog && this.sandbox) {
      try {
        writeFileSync(join(this.shotDir, 'Quarn.log'), this.log());
        // The program's own standard streams reach the driver's.
        if (this.driver) writeFileSync(join(this.shotDir, 'program-output.log'), this.driver.output());
        // The sidecar's own logs: its messages, the protocol traffic and each agent's stderr.
        const logs = join(this.sandbox.home, '.quarn', 'logs');
        if (existsSync(logs)) cpSync(logs, join(this.shotDir, 'sidecar-logs'), { recursive: true });
      } catch {
        // nothing to keep
      }
    }
    await this.session?.delete();
    this.driver?.stop();
    this.wm?.kill();
    this.xvfb?.stop();
    // The program ends its sidecar and the agents with it; the home goes only once nothing of the
    // run writes into it any more. What is still alive after a generous pause is ended here.
    for (let i = 0; i < 300 && this.sandboxPids().length > 0; i++) await sleep(100);
    for (const pid of this.sandboxPids()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    for (let i = 0; i < 50 && this.sandboxPids().length > 0; i++) await sleep(100);
    if (this.sandbox) rmSync(this.sandbox.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

// A project folder under the sandbox's home.
export function makeProject(rig, name) {
  const dir = join(rig.sandbox.home, 'projects', name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Opens `dir` as the project, the way a returning user does: through the recent list of the
// welcome page.
export async function openProject(rig, dir, name) {
  await rig.value((path, n) => {
    const entry = { id: '1', name: n, path, isGitRepo: false, lastOpened: 1 };
    localStorage.setItem('recent-projects-storage', JSON.stringify({ state: { recentProjects: [entry] }, version: 1 }));
    location.reload();
  }, dir, name);
  await rig.waitFor(() => !!document.querySelector('.recent-item'), 'the recent project on the welcome page');
  await rig.click('.recent-item', 'the recent project');
  await rig.waitFor(
    () => document.querySelector('[data-testid=workspace]')?.dataset.welcome === 'off',
    'the workspace of the project',
  );
}
