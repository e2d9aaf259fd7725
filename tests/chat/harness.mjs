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
import { Session, cleanup, makeSandbox, programGone, readLog, sandboxEnv, sandboxPids, startDriver, startXvfb, wd } from '../desktop/harness.mjs';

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
    try {
      await rig.begin({ binary, env, name, outDir });
    } catch (e) {
      // What was started before the failure is stopped, with its logs kept beside the pictures.
      await rig.stop().catch(() => {});
      throw e;
    }
    return rig;
  }

  async begin({ binary, env, name, outDir }) {
    const rig = this;
    rig.name = name;
    rig.binary = binary;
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
      // A script that runs while the page reloads can fail at the driver ("unknown error"): the
      // wait goes on with the next page.
      // (A session the driver no longer knows ends the wait at once: the program is gone.)
      last = await this.session.run(fn).catch((error) => {
        if (programGone(error)) throw error;
        return { driverError: String(error.message ?? error) };
      });
      if (last.ok) return last.ok;
      if (Date.now() > deadline) {
        // A window that draws without compositing (the benchmarks') never answers a screenshot:
        // the failure is reported without it then.
        await Promise.race([this.shot(`timeout-${what.replace(/\W+/g, '-')}`).catch(() => {}), sleep(15_000)]);
        throw new Error(`timed out waiting for ${what} (last ${JSON.stringify(last)})`);
      }
      await sleep(pause);
    }
  }

  // The WebDriver element id of the first element matching `css`, once there is one.
  async element(css, what = css, { ms = 120_000 } = {}) {
    await this.waitFor(`() => !!document.querySelector(${JSON.stringify(css)})`, what, { ms });
    const el = await this.wd('POST', '/element', { using: 'css selector', value: css });
    return Object.values(el)[0];
  }

  // A real pointer click through WebDriver. The page may re-render under the pointer between the
  // look-up and the click (a stale element); such a click is tried again, all within `ms`.
  click(css, what = css, { ms = 120_000 } = {}) {
    return this.onElement(css, what, ms, (id) => this.wd('POST', `/element/${id}/click`, {}));
  }

  // Types `text` into the element matching `css` as key strokes ("\uE007" is Enter).
  type(css, text, what = css, { ms = 120_000 } = {}) {
    return this.onElement(css, what, ms, (id) => this.wd('POST', `/element/${id}/value`, { text }));
  }

  // Runs `act` on the element matching `css` once there is one, again while it fails, until `ms`
  // have passed.
  async onElement(css, what, ms, act) {
    const deadline = Date.now() + ms;
    for (;;) {
      try {
        await act(await this.element(css, what, { ms: Math.max(0, deadline - Date.now()) }));
        return;
      } catch (e) {
        if (Date.now() > deadline) throw e;
        await sleep(200);
      }
    }
  }

  // Saves a screenshot of the window as <output>/<run>/<NN>-<name>.png and answers its path.
  async shot(name) {
    const file = join(this.shotDir, `${String(this.shots.length + 1).padStart(2, '0')}-${name}.png`);
    writeFileSync(file, await this.session.screenshot());
    this.shots.push(file);
    return file;
  }

  // The program quits (its WebDriver session ends) and starts again with the same home folder, on
  // the same display and driver, as a user closes it and opens it again.
  async restart() {
    const program = () => this.sandboxPids().filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === this.binary;
      } catch {
        return false;
      }
    });
    await this.session.delete();
    for (let i = 0; i < 600 && program().length > 0; i++) await sleep(100);
    if (program().length > 0) throw new Error(`the program still runs: ${program()}`);
    this.session = await Session.create(this.driver.base, this.binary);
    await this.wd('POST', '/timeouts', { script: SCRIPT_TIMEOUT_MS });
    await this.session.waitFor(() => !!document.querySelector('[data-testid=workspace]'), { tries: 600 });
  }

  log() {
    return readLog(this.sandbox);
  }

  // The pids of every process of this run (see `sandboxPids`).
  sandboxPids() {
    return sandboxPids(this.sandbox);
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
    if (this.sandbox) await cleanup(this.sandbox);
  }
}

// A project folder under the sandbox's home.
export function makeProject(rig, name) {
  const dir = join(rig.sandbox.home, 'projects', name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Opens `dir` as the project, the way a returning user does: through the recent list of the
// welcome page. `onWelcome` runs while the reloaded page shows the welcome page.
export async function openProject(rig, dir, name, onWelcome) {
  await rig.value((path, n) => {
    const entry = { id: '1', name: n, path, isGitRepo: false, lastOpened: 1 };
    localStorage.setItem('recent-projects-storage', JSON.stringify({ state: { recentProjects: [entry] }, version: 1 }));
    // Marks this page, so that the wait below sees the reloaded one, not the list of this one.
    window.__quarnBeforeReload = true;
    location.reload();
  }, dir, name);
  await rig.waitFor(
    () => !window.__quarnBeforeReload && !!document.querySelector('.recent-item'),
    'the recent project on the welcome page',
  );
  await onWelcome?.();
  // A click lands where the entry was laid out; while the freshly loaded page still moves (styles
  // of chunks that arrive later), it can miss, so it is made again until the project opens.
  const opened = () => document.querySelector('[data-testid=workspace]')?.dataset.welcome === 'off';
  for (let i = 0; i < 5; i++) {
    // A slow switch may have removed the entry by now: then the wait below decides.
    await rig.click('.recent-item', 'the recent project').catch(() => {});
    try {
      await rig.waitFor(opened, 'the workspace of the project', { ms: 8_000 });
      return;
    } catch {
      // not opened yet: the entry moved, or the page is slow
    }
  }
  await rig.waitFor(opened, 'the workspace of the project');
}

// The visible chat panel's state as the page shows it, for waiting and for failure messages; run
// in the page (`rig.value(panelState)`), so it names nothing outside itself.
export function panelState() {
  const panel = document.querySelector('[data-testid=chat-panel][data-visible=true]');
  if (!panel) return { panel: false };
  const q = (id) => [...panel.querySelectorAll(`[data-testid=${id}]`)];
  const status = q('session-status')[0];
  return {
    panel: true,
    agentId: panel.dataset.agentId,
    status: status?.dataset.status ?? null,
    sessionId: status?.dataset.sessionId ?? '',
    messages: q('message').map((m) => ({ role: m.dataset.role, id: m.dataset.messageId, text: m.innerText.trim().slice(0, 400) })),
    toolCalls: q('tool-call').map((t) => ({ id: t.dataset.toolCallId, kind: t.dataset.kind, status: t.dataset.status })),
    permissionCards: q('permission-card').map((c) => c.dataset.toolCallId),
    options: q('permission-option').map((o) => ({ id: o.dataset.optionId, kind: o.dataset.kind, name: o.innerText.trim() })),
    terminals: q('terminal-view').map((t) => ({ running: t.dataset.running, text: t.textContent })),
    stopped: q('conversation-stopped').length,
    send: q('send-button').length,
    stop: q('stop-button').length,
    mode: q('mode-selector')[0]?.dataset.modeId ?? null,
    modeName: q('mode-selector')[0]?.innerText.trim() ?? null,
    composer: q('composer-input')[0]?.value ?? null,
    // The chat history menu, which is not inside the panel.
    items: [...document.querySelectorAll('[data-testid=chat-history-item]')].map((i) => ({
      sessionId: i.dataset.sessionId,
      title: i.querySelector('.chat-history-title')?.textContent,
      time: i.querySelector('.chat-history-time')?.textContent,
      held: i.classList.contains('held'),
    })),
  };
}

// Polls `read()` until `check` holds for what it answers; past `ms` it takes a screenshot named
// after `what` and fails with the last answer.
export async function untilState(rig, read, check, what, ms = 180_000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await read();
    if (check(last)) return last;
    if (Date.now() > deadline) {
      await rig.shot(`timeout-${what.replace(/\W+/g, '-')}`).catch(() => {});
      throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last)}`);
    }
    await new Promise((r) => setTimeout(r, 150));
  }
}

// The traffic records the sidecar wrote under the sandbox's logs folder (a line still being
// written is skipped).
export function trafficRecords(rig) {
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

// The user's last prompt and the names of the tools the agent used since.
export function thisTurn(body) {
  const messages = body.messages ?? [];
  const texts = (m) => (typeof m.content === 'string' ? [m.content] : m.content.filter((b) => b.type === 'text').map((b) => b.text));
  let from = 0;
  messages.forEach((m, i) => {
    // A prompt: text, and no tool results (which carry the agent's own reminders as text too).
    const results = Array.isArray(m.content) && m.content.some((b) => b.type === 'tool_result');
    if (m.role === 'user' && !results && texts(m).length > 0) from = i;
  });
  return {
    prompt: messages[from] ? texts(messages[from]).join('\n') : '',
    used: messages.slice(from).flatMap((m) => (Array.isArray(m.content) ? m.content : []))
      .filter((b) => b.type === 'tool_use').map((b) => b.name),
  };
}
