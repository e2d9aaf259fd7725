// Listing past sessions through the sidecar beside reading the same bytes with cat, in one run.
//
//   node sessions_bench.mjs <quarn-acp-agent> [claude files] [codex files] [gemini files]
//
// A scratch home gets Claude Code transcripts of realistic shape (user and assistant lines with
// tool use and results, 4 to 120 KiB, spread over 50 project folders), Codex rollouts and Gemini
// CLI chats. Timed: `cat` of every file (after one untimed pass, so both read from the page
// cache), and quarn/list_sessions_all and one quarn/list_sessions_for_project through the sidecar
// (best of three). While a listing runs, a second client request (quarn/get_session_modes) is sent
// every 5 ms: how many were answered before the listing ended, and their worst wait.
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import * as acp from "../../tests/node_modules/@agentclientprotocol/sdk/dist/acp.js";
import { fakeAgentsDir } from "../../tests/hub/harness.mjs";

const [agentBinary, claudeArg, codexArg, geminiArg] = process.argv.slice(2);
const CLAUDE = Number(claudeArg ?? 5000);
const CODEX = Number(codexArg ?? 300);
const GEMINI = Number(geminiArg ?? 300);
const now = () => performance.now();

let seed = 42;
const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const words = "the build test file change agent session list history user reply code fix read write".split(" ");
const sentence = (n) => Array.from({ length: n }, () => words[Math.floor(random() * words.length)]).join(" ");

function claudeTranscript(sessionId, cwd, targetBytes) {
  const lines = [];
  let size = 0;
  let turn = 0;
  const push = (o) => {
    const s = JSON.stringify(o);
    lines.push(s);
    size += s.length + 1;
  };
  const base = { sessionId, cwd, version: "2.0.0", gitBranch: "main", userType: "external" };
  push({ ...base, type: "user", uuid: `u${turn}`, timestamp: "2025-01-01T10:00:00Z",
    message: { role: "user", content: `Please ${sentence(12)}` } });
  while (size < targetBytes) {
    turn++;
    push({ ...base, type: "assistant", uuid: `a${turn}`, timestamp: "2025-01-01T10:00:01Z", requestId: `req_${turn}`,
      message: { id: `msg_${turn}`, type: "message", role: "assistant", model: "claude-sonnet-4-5",
        content: [{ type: "text", text: sentence(40) },
          { type: "tool_use", id: `toolu_${turn}`, name: "Read", input: { file_path: `${cwd}/src/file${turn}.ts` } }],
        usage: { input_tokens: 1200, output_tokens: 300, cache_read_input_tokens: 9000 } } });
    push({ ...base, type: "user", uuid: `r${turn}`, timestamp: "2025-01-01T10:00:02Z",
      message: { role: "user", content: [{ type: "tool_result", tool_use_id: `toolu_${turn}`, content: sentence(180) }] },
      toolUseResult: { type: "text", file: { filePath: `${cwd}/src/file${turn}.ts`, numLines: 120 } } });
  }
  return lines.join("\n") + "\n";
}

function codexRollout(id, cwd, turns) {
  const lines = [{ timestamp: "2025-01-03T09:00:00Z", type: "session_meta", payload: { id, cwd, cli_version: "0.50.0" } },
    { timestamp: "2025-01-03T09:00:01Z", type: "turn_context", payload: { model: "gpt-5-codex", cwd } }];
  for (let t = 0; t < turns; t++) {
    lines.push({ timestamp: "2025-01-03T09:00:02Z", type: "event_msg", payload: { type: "user_message", message: sentence(15) } });
    lines.push({ timestamp: "2025-01-03T09:00:03Z", type: "response_item",
      payload: { type: "message", role: "assistant", content: [{ type: "output_text", text: sentence(120) }] } });
    lines.push({ timestamp: "2025-01-03T09:00:04Z", type: "event_msg", payload: { type: "agent_message", message: sentence(60) } });
    lines.push({ timestamp: "2025-01-03T09:00:05Z", type: "event_msg",
      payload: { type: "token_count", info: { total_token_usage: { total_tokens: 1000 * (t + 1) } } } });
  }
  return lines.map((l) => JSON.stringify(l)).join("\n") + "\n";
}

function geminiChat(id, turns) {
  const messages = [];
  for (let t = 0; t < turns; t++) {
    messages.push({ type: "user", content: sentence(15), timestamp: "2025-01-02T10:00:00Z" });
    messages.push({ type: "gemini", content: sentence(150), model: "gemini-2.5-pro", tokens: { total: 1500 } });
  }
  return JSON.stringify({ sessionId: id, projectHash: "x", messages });
}

function buildTree(home) {
  const files = [];
  let bytes = 0;
  const write = (file, text) => {
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, text);
    files.push(file);
    bytes += Buffer.byteLength(text);
  };
  const projects = Array.from({ length: 50 }, (_, i) => `/home/dev/projects/app-${i}`);
  for (let i = 0; i < CLAUDE; i++) {
    const cwd = projects[i % projects.length];
    const id = `${String(i).padStart(8, "0")}-1111-2222-3333-444455556666`;
    // Mostly small sessions, a long tail of big ones.
    const target = Math.round(4096 + Math.pow(random(), 3) * 120 * 1024);
    write(path.join(home, ".claude", "projects", cwd.replace(/[^A-Za-z0-9]/g, "-"), `${id}.jsonl`), claudeTranscript(id, cwd, target));
  }
  for (let i = 0; i < CODEX; i++) {
    write(path.join(home, ".codex", "sessions", "2025", "01", String(1 + (i % 28)).padStart(2, "0"), `rollout-2025-01-03T09-00-00-cdx${i}.jsonl`),
      codexRollout(`cdx-${i}`, projects[i % projects.length], 5 + (i % 20)));
  }
  for (let i = 0; i < GEMINI; i++) {
    const cwd = projects[i % projects.length];
    const hash = createHash("sha256").update(cwd).digest("hex");
    write(path.join(home, ".gemini", "tmp", hash, "chats", `session-2025-01-02T10-00-gem${i}.json`), geminiChat(`gem-${i}`, 3 + (i % 15)));
  }
  return { files, bytes, projects };
}

function catSeconds(files, listFile) {
  writeFileSync(listFile, files.join("\0"));
  const run = () => {
    const t0 = now();
    const r = spawnSync("sh", ["-c", `xargs -0 cat < '${listFile}' > /dev/null`]);
    if (r.status !== 0) throw new Error(`cat failed: ${r.stderr}`);
    return (now() - t0) / 1000;
  };
  run();  // into the page cache
  return Math.min(run(), run(), run());
}

async function main() {
  const root = mkdtempSync(path.join(tmpdir(), "quarn-sessions-bench-"));
  try {
    const home = path.join(root, "home");
    const { files, bytes, projects } = buildTree(home);
    const cat = catSeconds(files, path.join(root, "files.list"));
    const child = spawn(agentBinary, [], {
      env: { HOME: home, PATH: process.env.PATH, QUARN_BUNDLED_AGENTS_DIR: fakeAgentsDir() },
      stdio: ["pipe", "pipe", "ignore"],
    });
    const client = { sessionUpdate: async () => {}, requestPermission: async () => ({ outcome: { outcome: "cancelled" } }) };
    const connection = new acp.ClientSideConnection(() => client,
      acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)));
    await connection.extMethod("_quarn/get_session_modes", { sessionId: "warm-up" });

    const timed = async (method, params) => {
      const t0 = now();
      const r = await connection.extMethod(method, params);
      return { seconds: (now() - t0) / 1000, count: r.sessions.length };
    };
    let all = { seconds: Infinity };
    for (let i = 0; i < 3; i++) {
      const r = await timed("_quarn/list_sessions_all", {});
      if (r.seconds < all.seconds) all = r;
    }
    let one = { seconds: Infinity };
    for (let i = 0; i < 3; i++) {
      const r = await timed("_quarn/list_sessions_for_project", { projectPath: projects[0] });
      if (r.seconds < one.seconds) one = r;
    }
    // Other requests while a listing runs.
    let done = false;
    const waits = [];
    const listing = connection.extMethod("_quarn/list_sessions_all", {}).then(() => (done = true));
    while (!done) {
      const t0 = now();
      await connection.extMethod("_quarn/get_session_modes", { sessionId: "other" });
      if (!done) waits.push(now() - t0);
      await new Promise((r) => setTimeout(r, 5));
    }
    await listing;
    child.stdin.end();
    await new Promise((r) => child.on("exit", r));
    const result = {
      files: files.length, mib: Number((bytes / 1048576).toFixed(1)),
      cat_s: Number(cat.toFixed(3)), list_all_s: Number(all.seconds.toFixed(3)), list_all_entries: all.count,
      list_project_s: Number(one.seconds.toFixed(3)), list_project_entries: one.count,
      ratio_all_to_cat: Number((all.seconds / cat).toFixed(2)),
      answered_during_listing: waits.length,
      worst_wait_ms: waits.length ? Number(Math.max(...waits).toFixed(2)) : null,
    };
    console.log(JSON.stringify(result));
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

await main();
