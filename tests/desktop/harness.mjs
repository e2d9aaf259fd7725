// Harness of the desktop end-to-end tests: a private X server (Xvfb), a private home and runtime
// folder, WebKitWebDriver, and a WebDriver session whose browser is the real `quarn` program
// started with --automation. Plain fetch against the WebDriver HTTP API; nothing else is needed.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, readFileSync, readdirSync, existsSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { keepSanitizerReports, sanitizerEnv } from '../sanitizers/env.mjs';

export const quarnBinary = process.env.QUARN_BINARY;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A private X display: Xvfb picks its own number and reports it on a pipe.
export async function startXvfb() {
  const proc = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const display = await new Promise((resolve, reject) => {
    let buf = '';
    proc.stdout.on('data', (d) => {
      buf += d;
      if (buf.includes('\n')) resolve(`:${buf.trim()}`);
    });
    proc.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, stop: () => proc.kill('SIGTERM') };
}

// A fresh home, XDG folders and runtime folder, so runs never touch the user's files.
export function makeSandbox() {
  const root = mkdtempSync(join(tmpdir(), 'quarn-e2e-'));
  const dirs = {
    root,
    home: join(root, 'home'),
    runtime: join(root, 'run'),
    data: join(root, 'home/.local/share'),
    config: join(root, 'home/.config'),
    cache: join(root, 'home/.cache'),
    state: join(root, 'home/.local/state'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  chmodSync(dirs.runtime, 0o700);
  return dirs;
}

export function sandboxEnv(sandbox, display, extra = {}) {
  return {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    HOME: sandbox.home,
    XDG_RUNTIME_DIR: sandbox.runtime,
    XDG_DATA_HOME: sandbox.data,
    XDG_CONFIG_HOME: sandbox.config,
    XDG_CACHE_HOME: sandbox.cache,
    XDG_STATE_HOME: sandbox.state,
    DISPLAY: display,
    // No GPU under Xvfb: WebKit paints on the CPU, which is also what lets screenshots work.
    WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1',
    NO_AT_BRIDGE: '1',
    ...sanitizerEnv(),
    ...extra,
  };
}

export function logFile(sandbox) {
  return join(sandbox.state, 'dev.quarn.app/logs/Quarn.log');
}

export function readLog(sandbox) {
  const f = logFile(sandbox);
  return existsSync(f) ? readFileSync(f, 'utf8') : '';
}

export async function startDriver(env) {
  const port = await freePort();
  const proc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(`${base}/status`);
      if (r.ok) break;
    } catch {
      await sleep(50);
    }
  }
  // The program runs under the driver, so its standard error (and a sanitizer's report there)
  // reaches the driver's output.
  const stop = () => {
    keepSanitizerReports('quarn-under-webdriver', output);
    proc.kill('SIGTERM');
  };
  return { base, proc, output: () => output, stop };
}

// One WebDriver command: `path` below the driver's base; resolves with the answer's value.
// No command waits longer than the longest script the tests allow (300 s) and a margin: a driver
// that stopped answering fails the test with the command it hung on.
const COMMAND_LIMIT_MS = 330_000;

export async function wd(base, method, path, body) {
  const r = await fetch(`${base}${path}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(COMMAND_LIMIT_MS),
  }).catch((e) => {
    throw new Error(`WebDriver ${method} ${path}: ${e.message}`);
  });
  const j = await r.json();
  if (!r.ok) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(j.value)}`);
  return j.value;
}

// The driver's answer once the program under a session is gone: no later command can succeed.
export function programGone(error) {
  return /invalid session id/.test(String(error?.message ?? error));
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }
  static async create(base, binary, args = ['--automation']) {
    const value = await wd(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new Session(base, value.sessionId);
  }
  // Runs `fn` (a function source) in the page; resolves with what its promise resolves to.
  async run(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve((${fn}).apply(null, Array.from(arguments).slice(0, -1)))
        .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));`;
    return wd(this.base, 'POST', `/session/${this.id}/execute/async`, { script, args });
  }
  async url() {
    return wd(this.base, 'GET', `/session/${this.id}/url`);
  }
  async title() {
    return wd(this.base, 'GET', `/session/${this.id}/title`);
  }
  async screenshot() {
    return Buffer.from(await wd(this.base, 'GET', `/session/${this.id}/screenshot`), 'base64');
  }
  async closeWindow() {
    return wd(this.base, 'DELETE', `/session/${this.id}/window`).catch((e) => e);
  }
  async delete() {
    return wd(this.base, 'DELETE', `/session/${this.id}`).catch(() => {});
  }
  // Waits until `fn` in the page answers something truthy. A script that runs while the page
  // loads can fail at the driver ("unknown error"): the wait goes on with the next page. A session
  // the driver no longer knows (the program is gone) ends the wait at once.
  async waitFor(fn, { tries = 100, pause = 100 } = {}) {
    let last;
    for (let i = 0; i < tries; i++) {
      last = await this.run(fn).catch((error) => {
        if (programGone(error)) throw error;
        return { driverError: String(error.message ?? error) };
      });
      if (last.ok) return last.ok;
      await sleep(pause);
    }
    throw new Error(`condition never held: ${fn} (last ${JSON.stringify(last)})`);
  }
}

// Runs quarn (not under the driver) to completion; resolves with its exit code and output.
export function runQuarn(args, env, { timeoutMs = 30000 } = {}) {
  return new Promise((resolve) => {
    const proc = spawn(quarnBinary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => (stdout += d));
    proc.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => proc.kill('SIGKILL'), timeoutMs);
    proc.once('exit', (code, signal) => {
      clearTimeout(timer);
      keepSanitizerReports('quarn', stderr);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// A file of /proc/<pid>/, or '' once the process is gone (or is not ours to read).
export function procFile(pid, what) {
  try {
    return readFileSync(`/proc/${pid}/${what}`, 'utf8');
  } catch {
    return '';
  }
}

// Whether a process runs: one that ended stays a zombie until its parent takes its status.
export function processAlive(pid) {
  const stat = procFile(pid, 'stat');
  return stat !== '' && !/^\d+ \(.*\) Z/s.test(stat);
}

export const parentPid = (pid) => Number(procFile(pid, 'stat').replace(/^.*\) /s, '').split(' ')[1] ?? 0);

// The pids of every process that runs with this sandbox's home: the program, its sidecar, the
// agents and their children, and the driver, window manager and X server of the run.
export function sandboxPids(sandbox) {
  const pids = [];
  if (!sandbox) return pids;
  const mark = `HOME=${sandbox.home}\0`;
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

// Removes the sandbox once nothing of the run writes into it any more: the program ends its
// sidecar and the agents with it, which can take a moment after the driver and the X server were
// told to stop; what is still alive after a generous pause is ended here.
export async function cleanup(sandbox) {
  for (let i = 0; i < 300 && sandboxPids(sandbox).length > 0; i++) await sleep(100);
  for (const pid of sandboxPids(sandbox)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  for (let i = 0; i < 50 && sandboxPids(sandbox).length > 0; i++) await sleep(100);
  rmSync(sandbox.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
