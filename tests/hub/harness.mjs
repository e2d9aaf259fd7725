// The hub's peer-test harness: the real sidecar binary in a throw-away home, with the SDK's
// ClientSideConnection playing the desktop program on its standard streams, and the scripted fake
// agent (fake_agent/index.js) packed as a shipped agent archive that the sidecar installs.
import { spawn, execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";
import { keepSanitizerReports, sanitizerEnv } from "../sanitizers/env.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const agentBinary = process.env.QUARN_ACP_AGENT;
export const shippedAgents = process.env.QUARN_SHIPPED_AGENTS;
const testModules = path.join(here, "..", "node_modules");

export function tempDir(t, prefix = "quarn-hub-") {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A shipped-agents folder whose "claude-code" archive holds the fake agent `entry` (a script
// built on the SDK, with the SDK and zod beside it), and a manifest naming its version. Made once
// per entry and test process.
const packedAgents = new Map();
export function packFakeClaudeCode(entry, prefix = "quarn-fake-agent-") {
  if (packedAgents.has(entry)) return packedAgents.get(entry);
  const root = mkdtempSync(path.join(tmpdir(), prefix));
  process.on("exit", () => rmSync(root, { recursive: true, force: true }));
  const tree = path.join(root, "tree");
  const pkg = path.join(tree, "node_modules", "@zed-industries", "claude-code-acp");
  mkdirSync(path.join(pkg, "dist"), { recursive: true });
  cpSync(entry, path.join(pkg, "dist", "index.js"));
  writeFileSync(path.join(pkg, "package.json"), JSON.stringify({
    name: "@zed-industries/claude-code-acp", version: "0.0.1-fake", type: "module",
    dependencies: { "@agentclientprotocol/sdk": "*", zod: "*" },
  }));
  for (const dep of ["@agentclientprotocol/sdk", "zod"]) {
    cpSync(path.join(testModules, dep), path.join(tree, "node_modules", dep), { recursive: true });
  }
  const out = path.join(root, "agents");
  mkdirSync(out);
  execFileSync("zip", ["-q", "-r", "-X", path.join(out, "claude-code.zip"), "node_modules"], { cwd: tree });
  writeFileSync(path.join(out, "manifest.json"), JSON.stringify({ agents: [{ name: "claude-code", version: "0.0.1-fake" }] }));
  packedAgents.set(entry, out);
  return out;
}

// The hub tests' scripted fake agent (fake_agent/index.js) as the shipped "claude-code" archive.
export function fakeAgentsDir() {
  return packFakeClaudeCode(path.join(here, "fake_agent", "index.js"));
}

// The pids of every process whose parent chain reaches `root` (root excluded), from /proc. The
// sidecar's job forker (named "quarn-jobs") is left out: it runs as long as the sidecar, and the
// guardians it forks and their trees are counted.
export function descendants(root) {
  const parents = new Map();
  const forkers = new Set();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(entry), Number(fields[1]));
      if (stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")) === "quarn-jobs") forkers.add(Number(entry));
    } catch {}
  }
  const out = [];
  for (const pid of parents.keys()) {
    if (forkers.has(pid)) continue;
    for (let p = parents.get(pid); p; p = parents.get(p)) {
      if (p === root) {
        out.push(pid);
        break;
      }
    }
  }
  return out;
}

export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

export async function eventually(check, what, ms = 20_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// QUARN_ENABLE_MODEL_PROXY of the test run reaches every sidecar, so that any test can be run with
// Claude Code behind its model proxy.
const proxyEnv = process.env.QUARN_ENABLE_MODEL_PROXY !== undefined
  ? { QUARN_ENABLE_MODEL_PROXY: process.env.QUARN_ENABLE_MODEL_PROXY } : {};

// Starts the sidecar and connects the SDK client. `client` hooks override the recording defaults.
export async function startSidecar(t, { env = {}, bundled = fakeAgentsDir(), hooks = {} } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), "quarn-hub-"));
  const child = spawn(agentBinary, [], {
    env: { HOME: home, PATH: process.env.PATH, NO_PROXY: "127.0.0.1,localhost", QUARN_BUNDLED_AGENTS_DIR: bundled,
      ...proxyEnv, ...sanitizerEnv(), ...env },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const stderrEnded = new Promise((resolve) => child.stderr.once("close", resolve));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  // `arrivals`: updates (their text) and extension notifications (their method and params) in
  // the one order they reached the client.
  const seen = { updates: [], extNotifications: [], permissions: [], writes: [], reads: [], extRequests: [], arrivals: [] };
  const client = {
    sessionUpdate: async (n) => {
      seen.updates.push(n);
      seen.arrivals.push({ update: n.update?.content?.text });
    },
    requestPermission: async (r) => {
      seen.permissions.push(r);
      if (hooks.requestPermission) return hooks.requestPermission(r);
      const allow = r.options.find((o) => o.kind === "allow_once") ?? r.options[0];
      return { outcome: { outcome: "selected", optionId: allow.optionId } };
    },
    writeTextFile: async (r) => {
      seen.writes.push(r);
      return {};
    },
    readTextFile: async (r) => {
      seen.reads.push(r);
      if (hooks.readTextFile) return hooks.readTextFile(r);
      return { content: `content of ${r.path}` };
    },
    extMethod: async (method, params) => {
      seen.extRequests.push({ method, params });
      return { answered: method };
    },
    extNotification: async (method, params) => {
      seen.extNotifications.push({ method, params });
      seen.arrivals.push({ note: method, params });
    },
  };
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  const connection = new acp.ClientSideConnection(() => client, stream);
  const sidecar = {
    child, connection, client, seen, home, exited,
    stderr: () => stderr,
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
  // One hook, in this order: the sidecar (and with it every agent) ends before its home goes.
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) await sidecar.close();
    // What it wrote last (a report at its exit) is read once its standard error closes.
    await Promise.race([stderrEnded, new Promise((resolve) => setTimeout(resolve, 2_000).unref())]);
    keepSanitizerReports("quarn-acp-agent", stderr);
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  });
  return sidecar;
}

// _quarn/initialize of one agent instance; resolves to the reply.
export function initializeAgent(connection, agentId = "claude-code", extra = {}) {
  return connection.extMethod("_quarn/initialize", {
    protocolVersion: acp.PROTOCOL_VERSION,
    clientCapabilities: { fs: { readTextFile: true, writeTextFile: true }, terminal: false },
    _meta: { "quarn/agentId": agentId },
    ...extra,
  });
}

export function meta(instanceId, more = {}) {
  return { _meta: { "quarn/agentInstanceId": instanceId, ...more } };
}

// What the Claude Code CLI needs to talk to a loopback endpoint with a dummy key and nothing else.
export function claudeCodeEnv(baseUrl, apiKey = "sk-ant-test-dummy") {
  return {
    ANTHROPIC_BASE_URL: baseUrl,
    ANTHROPIC_API_KEY: apiKey,
    IS_SANDBOX: "1",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_AUTOUPDATER: "1",
    DISABLE_TELEMETRY: "1",
  };
}

// Initializes a Claude Code instance on the sidecar and opens a session in a fresh project folder;
// `prompt(text)` sends one text turn of that session.
export async function openClaudeSession(sidecar) {
  const init = await initializeAgent(sidecar.connection);
  const id = init._meta["quarn/agentInstanceId"];
  const project = path.join(sidecar.home, "project");
  mkdirSync(project);
  const session = await sidecar.connection.newSession({ cwd: project, mcpServers: [], ...meta(id) });
  const prompt = (text) =>
    sidecar.connection.prompt({ sessionId: session.sessionId, prompt: [{ type: "text", text }], ...meta(id) });
  return { init, id, project, session, prompt };
}

export { acp, existsSync };
