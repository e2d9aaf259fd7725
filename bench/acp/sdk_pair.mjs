// The SDK pair for bench/acp: the SDK's ClientSideConnection against the SDK's
// AgentSideConnection, each in its own node process over a pipe pair, with the workload of
// acp_bench.cpp:
//   requests       N session/set_mode requests, one after the other
//   notifications  one session/prompt "notify:N": N agent_message_chunk updates, then the answer
//
//   node sdk_pair.mjs [requests N] [notifications N] [rounds N]
// prints one JSON line with the median rates.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import { fileURLToPath } from "node:url";

const sdk = await import(new URL("../../tests/node_modules/@agentclientprotocol/sdk/dist/acp.js", import.meta.url));
const { AgentSideConnection, ClientSideConnection, ndJsonStream } = sdk;

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? Number(process.argv[i + 1]) : fallback;
}

if (process.argv[2] === "agent") {
  let conn;
  const agent = {
    async initialize() {
      return { protocolVersion: 1, agentCapabilities: {} };
    },
    async authenticate() {},
    async newSession() {
      return { sessionId: "bench" };
    },
    async setSessionMode() {
      return {};
    },
    async prompt(params) {
      const text = params.prompt[0]?.text ?? "";
      const n = text.startsWith("notify:") ? Number(text.slice(7)) : 0;
      for (let i = 0; i < n; i++) {
        await conn.sessionUpdate({
          sessionId: params.sessionId,
          update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "x" } },
        });
      }
      return { stopReason: "end_turn" };
    },
    async cancel() {},
  };
  conn = new AgentSideConnection(() => agent, ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
  await conn.closed;
  process.exit(0);
} else {
  const requests = arg("requests", 20000);
  const notifications = arg("notifications", 200000);
  const rounds = arg("rounds", 5);
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), "agent"], { stdio: ["pipe", "pipe", "inherit"] });
  let updates = 0;
  const client = {
    async sessionUpdate() {
      updates++;
    },
    async requestPermission() {
      return { outcome: { outcome: "cancelled" } };
    },
  };
  const conn = new ClientSideConnection(() => client, ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)));
  await conn.initialize({ protocolVersion: 1 });
  const { sessionId } = await conn.newSession({ cwd: "/tmp", mcpServers: [] });
  const requestRates = [];
  const notificationRates = [];
  for (let round = 0; round < rounds; round++) {
    let t0 = process.hrtime.bigint();
    for (let i = 0; i < requests; i++) await conn.setSessionMode({ sessionId, modeId: "code" });
    requestRates.push(requests / (Number(process.hrtime.bigint() - t0) / 1e9));
    updates = 0;
    t0 = process.hrtime.bigint();
    await conn.prompt({ sessionId, prompt: [{ type: "text", text: `notify:${notifications}` }] });
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    // The SDK hands notifications to their handler without waiting, so let the last ones land.
    while (updates < notifications) await new Promise((r) => setImmediate(r));
    notificationRates.push(notifications / seconds);
  }
  const median = (v) => v.sort((a, b) => a - b)[Math.floor(v.length / 2)];
  child.stdin.end();
  await new Promise((r) => child.on("exit", r));
  console.log(JSON.stringify({ pair: "sdk 0.14.1", requests_per_s: Math.round(median(requestRates)), notifications_per_s: Math.round(median(notificationRates)) }));
}
