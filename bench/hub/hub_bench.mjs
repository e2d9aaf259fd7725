// session/update throughput and latency from the scripted fake agent to an SDK client, through the
// sidecar and with the same agent connected to the client directly, in one run; with a byte relay
// given, also through that relay (the same agent behind a process that only copies bytes: what a
// hop costs on this machine before any work of the sidecar's).
//
//   node hub_bench.mjs <quarn-acp-agent> [updates per burst] [bursts] [latency samples] [byte relay]
//
// The sidecar and a direct connection take turns, burst for burst and sample for sample (which of
// the two goes first alternates), so that a change in the machine's load falls on both alike; the
// byte relay is measured after them in the same way, beside a direct connection of its own.
// Throughput: the agent sends a burst of N updates in one prompt turn; updates/s is N over the
// time from sending the prompt to the arrival of the last update (best of the bursts).
// Latency: one update carrying its send time, one turn at a time; the median of arrival minus
// send time. Both times are read from the system's monotonic clock (process.hrtime), which every
// process shares: a wall-clock time derived from each process's own performance.timeOrigin is off
// by a different few hundred microseconds in each process, as much as the relay's whole share.
// Processor time per update: what the sidecar process (all its threads) used, beside what the
// agent itself used when connected directly, over the measured turns.
import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Readable, Writable } from "node:stream";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import * as acp from "../../tests/node_modules/@agentclientprotocol/sdk/dist/acp.js";
import { fakeAgentsDir } from "../../tests/hub/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const [agentBinary, burstArg, burstsArg, samplesArg, relayBinary] = process.argv.slice(2);
const N = Number(burstArg ?? 20000);
const BURSTS = Number(burstsArg ?? 10);
const SAMPLES = Number(samplesArg ?? 1000);
const now = () => performance.timeOrigin + performance.now();
// Processor seconds (user + system) a process has used so far, from /proc (100 ticks a second).
const cpuSeconds = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
};

function connect(child, onUpdate) {
  const client = {
    sessionUpdate: async (n) => onUpdate(n),
    requestPermission: async () => ({ outcome: { outcome: "cancelled" } }),
  };
  return new acp.ClientSideConnection(() => client, acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)));
}

// One connection under measure: its session, a burst and a latency sample on demand.
async function open(name, start) {
  const m = { name, count: 0, last: 0, latency: null, best: 0, samples: [] };
  const { child, connection, meta, cleanup } = await start((n) => {
    m.count++;
    m.last = now();
    if (m.latency) m.latency.push(Number(process.hrtime.bigint() - BigInt(n.update.content.text)) / 1e6);
  });
  const session = await connection.newSession({ cwd: tmpdir(), mcpServers: [], _meta: meta });
  const prompt = (text) => connection.prompt({ sessionId: session.sessionId, prompt: [{ type: "text", text }], _meta: meta });
  await prompt("burst 1000");  // warm-up
  // Processor time is counted from here on: start-up (unpacking agents and such) is left out.
  m.updates = 0;
  m.cpu0 = cpuSeconds(child.pid);
  m.burst = async () => {
    m.count = 0;
    const t0 = now();
    await prompt(`burst ${N}`);
    while (m.count < N) await new Promise((r) => setImmediate(r));
    m.best = Math.max(m.best, N / ((m.last - t0) / 1000));
    m.updates += N;
  };
  m.stamp = async () => {
    m.latency = m.samples;
    await prompt("stamp");
    m.latency = null;
    m.updates += 1;
  };
  m.close = async () => {
    m.cpu = cpuSeconds(child.pid) - m.cpu0;
    child.stdin.end();
    await new Promise((r) => child.on("exit", r));
    cleanup();
  };
  m.result = () => {
    const sorted = [...m.samples].sort((a, b) => a - b);
    const at = (q) => Number(sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))].toFixed(3));
    return { name, updates_per_s: Math.round(m.best), median_latency_ms: at(0.5),
      latency_p10_ms: at(0.1), latency_p90_ms: at(0.9),
      cpu_us_per_update: Number(((1e6 * m.cpu) / m.updates).toFixed(2)) };
  };
  return m;
}

const fakeAgent = [process.execPath, path.join(here, "../../tests/hub/fake_agent/index.js")];
const plain = (command) => async (onUpdate) => {
  const child = spawn(command[0], command.slice(1), { stdio: ["pipe", "pipe", "inherit"] });
  const connection = connect(child, onUpdate);
  await connection.initialize({ protocolVersion: 1, clientCapabilities: {} });
  return { child, connection, meta: undefined, cleanup() {} };
};
const direct = await open("direct", plain(fakeAgent));

const sidecar = await open("sidecar", async (onUpdate) => {
  const home = mkdtempSync(path.join(tmpdir(), "quarn-hub-bench-"));
  const child = spawn(agentBinary, [], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { HOME: home, PATH: process.env.PATH, QUARN_BUNDLED_AGENTS_DIR: fakeAgentsDir() },
  });
  const connection = connect(child, onUpdate);
  const init = await connection.extMethod("_quarn/initialize", {
    protocolVersion: 1, clientCapabilities: {}, _meta: { "quarn/agentId": "claude-code" },
  });
  return {
    child, connection, meta: { "quarn/agentInstanceId": init._meta["quarn/agentInstanceId"] },
    cleanup: () => rmSync(home, { recursive: true, force: true }),
  };
});

// Two roads take turns at a time: a third in the rotation would leave each of them idle for
// longer between samples, which changes what a sample costs.
async function measure(a, b) {
  const turns = (i) => (i % 2 === 0 ? [a, b] : [b, a]);
  for (let k = 0; k < BURSTS; k++) for (const m of turns(k)) await m.burst();
  for (let i = 0; i < SAMPLES; i++) for (const m of turns(i)) await m.stamp();
  await a.close();
  await b.close();
}
await measure(direct, sidecar);
// Then the byte relay beside a direct connection of its own, measured the same way.
let relay = null;
let relayDirect = null;
if (relayBinary) {
  relayDirect = await open("direct", plain(fakeAgent));
  relay = await open("byte relay", plain([relayBinary, ...fakeAgent]));
  await measure(relayDirect, relay);
}

const d = direct.result();
const s = sidecar.result();
const share = (100 * s.updates_per_s) / d.updates_per_s;
const added = s.median_latency_ms - d.median_latency_ms;
const result = { updates_per_burst: N, bursts: BURSTS, latency_samples: SAMPLES, direct: d, sidecar: s,
  throughput_kept_percent: Number(share.toFixed(1)), added_median_latency_ms: Number(added.toFixed(3)) };
if (relay) {
  const r = relay.result();
  const rd = relayDirect.result();
  result.byte_relay = { ...r, direct: rd, throughput_kept_percent: Number(((100 * r.updates_per_s) / rd.updates_per_s).toFixed(1)),
    added_median_latency_ms: Number((r.median_latency_ms - rd.median_latency_ms).toFixed(3)) };
}
console.log(JSON.stringify(result));
