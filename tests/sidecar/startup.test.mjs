import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, readdirSync, existsSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { agentBinary, baseEnv, runAgent, tempHome } from "./helpers.mjs";

// The twelve help records after the check's own line, for the one of the two programs missing.
const helpText = (missing) => [
  `Failed to initialize Node.js runtime: ${missing} not found`,
  "Please ensure Node.js and npm are installed.",
  "Checked locations:",
  "  - System PATH",
  "  - NVM directory (~/.nvm or $NVM_DIR)",
  "",
  "To fix this:",
  "  1. Install Node.js from https://nodejs.org/",
  "  2. Or install via NVM: https://github.com/nvm-sh/nvm",
  "  3. If using NVM, ensure you have a default version set:",
  "     nvm install --lts",
  "     nvm alias default node",
];

test("without node, or with node but without npm, on PATH it prints the help text and exits 1", (t) => {
  const rows = [
    { name: "no node", programs: [], check: "Node.js not found in PATH. This usually means the parent process didn't set up the environment correctly.", missing: "node" },
    { name: "node without npm", programs: ["node"], check: "npm not found in PATH", missing: "npm" },
  ];
  for (const row of rows) {
    const home = tempHome(t);
    const bin = mkdtempSync(path.join(tmpdir(), "quarn-nopath-"));
    t.after(() => rmSync(bin, { recursive: true, force: true }));
    if (row.programs.includes("node")) symlinkSync(process.execPath, path.join(bin, "node"));
    const r = runAgent({ ...baseEnv(home), PATH: bin });
    assert.equal(r.status, 1, row.name);
    const lines = r.stderr.trimEnd().split("\n").map((l) => l.replace(/^\[[^\]]*\] /, ""));
    assert.equal(lines[0], row.check, row.name);
    assert.deepEqual(lines.slice(1), helpText(row.missing), row.name);
    assert.equal(existsSync(path.join(home, ".quarn")), false, row.name);
  }
});

test("with standard input closed it exits 0 and leaves the home untouched", (t) => {
  const home = tempHome(t);
  const r = runAgent(baseEnv(home));
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, "");
  assert.equal(existsSync(path.join(home, ".quarn")), false);
});

test("QUARN_DEBUG set empty writes the log file and registers the five agents in order", (t) => {
  const home = tempHome(t);
  const r = runAgent(baseEnv(home, { QUARN_DEBUG: "" }));
  assert.equal(r.status, 0, r.stderr);
  const first = r.stderr.split("\n")[0];
  const logs = path.join(home, ".quarn", "logs");
  const files = readdirSync(logs).filter((f) => f.endsWith(".stderr.log"));
  assert.equal(files.length, 1);
  assert.match(files[0], /^\d+\.stderr\.log$/);
  assert.equal(first, `Logging stderr to ${path.join(logs, files[0])}`);

  const fileText = readFileSync(path.join(logs, files[0]), "utf8");
  // Every record is "[<time> <LEVEL> <file>:<line>] <message>", the same on both outputs.
  assert.equal(r.stderr.split("\n").slice(1).join("\n"), fileText);
  for (const line of fileText.trimEnd().split("\n")) {
    assert.match(line, /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d\d:\d\d (ERROR|WARN|INFO|DEBUG|TRACE) [^\]]+:\d+\] /);
  }
  const registered = fileText
    .split("\n")
    .map((l) => l.match(/\] Registered agent: (.*)$/))
    .filter(Boolean)
    .map((m) => m[1]);
  assert.deepEqual(registered, ["gemini-cli", "claude-code", "auggie", "opencode", "codex"]);
  assert.match(fileText, /\] Starting Quarn ACP\n/);
});

test("reads QUARN_DEBUG only, not DEBUG: info records are not written outside debug mode, which DEBUG (a Node tools' variable) does not switch on", (t) => {
  for (const extra of [{}, { DEBUG: "1" }, { DEBUG: "*" }]) {
    const home = tempHome(t);
    const r = runAgent(baseEnv(home, { QUARN_BUNDLED_AGENTS_DIR: path.join(home, "missing"), ...extra }));
    assert.equal(r.status, 0);
    assert.equal(r.stderr, "", JSON.stringify(extra));
    assert.equal(existsSync(path.join(home, ".quarn")), false);
  }
});

test("a failed read of standard input or write of standard output ends the sidecar with code 1", async (t) => {
  const { openSync, closeSync } = await import("node:fs");
  const { spawn } = await import("node:child_process");
  const record = /^\[[^\]]* ERROR [^\]]+:\d+\] I\/O task failed: Error \{ code: (None|-?\d+), message: ".+", data: .+ \}$/m;
  // Reading a folder fails (EISDIR).
  const home = tempHome(t);
  const folder = openSync(home, "r");
  const read = spawnSync(agentBinary, [], { env: baseEnv(home), stdio: [folder, "pipe", "pipe"], encoding: "utf8", timeout: 60_000 });
  closeSync(folder);
  assert.equal(read.status, 1, read.stderr);
  assert.match(read.stderr, record);
  // A reader that went away: the answer to initialize cannot be written (EPIPE).
  const child = spawn(agentBinary, [], { env: baseEnv(tempHome(t)), stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  child.stdout.destroy();
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: 1 } }) + "\n");
  const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r("still running"), 20_000))]);
  if (code === "still running") child.kill("SIGKILL");
  assert.equal(code, 1, stderr);
  assert.match(stderr, record);
});

test("the binary is the one under test", () => {
  assert.ok(agentBinary && existsSync(agentBinary), "QUARN_ACP_AGENT names the built quarn-acp-agent");
});
