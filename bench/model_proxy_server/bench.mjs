// The model proxy's server beside the npm router, on one scripted OpenAI-compatible upstream:
//   node bench.mjs BENCH_BINARY PROXY_TOOL
// BENCH_BINARY is proxy_server_bench (the upstream and the load client), PROXY_TOOL the built
// model_proxy_server_tool (one proxy on a runtime of its own, as a Claude Code instance has it).
// Prints one JSON object with every figure; run.sh turns it into lines.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const [bench, proxyTool] = process.argv.slice(2);
if (!bench || !proxyTool) throw new Error("usage: node bench.mjs BENCH_BINARY PROXY_TOOL");
const here = path.dirname(fileURLToPath(import.meta.url));
const seconds = Number(process.env.PROXY_BENCH_SECONDS ?? 3);
const turns = Number(process.env.PROXY_BENCH_TURNS ?? 3);
const deltas = Number(process.env.PROXY_BENCH_DELTAS ?? 200);
const streams = Number(process.env.PROXY_BENCH_STREAMS ?? 256);
const rounds = Number(process.env.PROXY_BENCH_ROUNDS ?? 4);
const pacedSeconds = Number(process.env.PROXY_BENCH_PACED_SECONDS ?? 8);
const children = [];

function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ["pipe", "pipe", "ignore"], ...options });
  children.push(child);
  return child;
}

function firstLine(child) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once("line", (line) => resolve({ line: JSON.parse(line), lines }));
    child.once("exit", (code) => reject(new Error(`${child.spawnfile} exited (${code}) before it was ready`)));
  });
}

async function upstream(count, paceUs, stamps) {
  const env = stamps ? { ...process.env, PROXY_BENCH_STAMPS: stamps } : process.env;
  const child = start(bench, ["upstream", String(count), String(paceUs), "4"], { env });
  const { line } = await firstLine(child);
  return { child, url: `http://127.0.0.1:${line.port}` };
}

function load(url, kind, concurrency, secs = seconds, warmup = 1, stamps = undefined) {
  return new Promise((resolve, reject) => {
    const child = spawn(bench, ["load", url, kind, String(concurrency), String(secs), String(warmup)], {
      stdio: ["ignore", "pipe", "inherit"],
      env: stamps ? { ...process.env, PROXY_BENCH_STAMPS: stamps } : process.env,
    });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.on("exit", (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`load exited ${code}`))));
  });
}

// Our proxy, its traffic events drained as the sidecar's forwarder would take them.
async function ourProxy() {
  const child = start(proxyTool, [], {
    env: { ...process.env, NO_PROXY: "127.0.0.1,localhost", no_proxy: "127.0.0.1,localhost" },
  });
  const { line, lines } = await firstLine(child);
  const replies = [];
  let events = 0;
  lines.on("line", (text) => {
    const record = JSON.parse(text);
    if (record.event) events++;
    else replies.shift()?.(record);
  });
  const configure = (upstreamUrl) =>
    new Promise((resolve, reject) => {
      replies.push((r) => (r.configured ? resolve() : reject(new Error(JSON.stringify(r)))));
      child.stdin.write(
        JSON.stringify({ schema: "openai", url: `${upstreamUrl}/v1`, apiKey: "sk-upstream", models: { "*": "bench-model" } }) + "\n",
      );
    });
  return { child, url: `${line.baseUrl}/v1/messages`, configure, events: () => events };
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child) {
  for (let i = 0; i < 300; i++) {
    if (child.exitCode !== null) throw new Error(`router exited (${child.exitCode})`);
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1", () => resolve(socket.end() && true)).on("error", () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("router did not listen");
}

// The router as its users run it: `ccr start` with a config file in its home folder.
async function router(upstreamUrl, home) {
  const port = await freePort();
  mkdirSync(path.join(home, ".claude-code-router"), { recursive: true });
  writeFileSync(
    path.join(home, ".claude-code-router", "config.json"),
    JSON.stringify({
      LOG: false,
      HOST: "127.0.0.1",
      PORT: port,
      API_TIMEOUT_MS: 600000,
      Providers: [
        { name: "bench", api_base_url: `${upstreamUrl}/v1/chat/completions`, api_key: "sk-upstream", models: ["bench-model"] },
      ],
      Router: { default: "bench,bench-model" },
    }),
  );
  const cli = path.join(here, "node_modules/@musistudio/claude-code-router/dist/cli.js");
  const child = start(process.execPath, [cli, "start"], { env: { ...process.env, HOME: home, NO_PROXY: "127.0.0.1,localhost" } });
  child.stdout.resume();
  await waitForPort(port, child);
  return { child, url: `http://127.0.0.1:${port}/v1/messages` };
}

// Where a paced call's time goes: each call of the load (its request written, its reply read) is
// matched with the upstream's stamps of the same call (the request read, the last bytes written);
// the request path is the first span, the reply path the last, the upstream's own span the one
// between (its pacing, whose timer lateness differs from call to call whichever road the call
// takes), and the way through is the request and reply paths of one call together: what a road
// costs a call without the upstream's share. Medians in milliseconds.
function paths(loadStamps, upstreamStamps) {
  const read = (file) =>
    readFileSync(file, "utf8").trim().split("\n").filter(Boolean).map((l) => l.split(" ").slice(1).map(Number));
  const ups = read(upstreamStamps);
  const request = [];
  const reply = [];
  const upstream = [];
  const through = [];
  for (const [start, end] of read(loadStamps)) {
    const call = ups.find(([got]) => got > start && got < end);
    if (!call) continue;
    request.push((call[0] - start) / 1e6);
    reply.push((end - call[1]) / 1e6);
    upstream.push((call[1] - call[0]) / 1e6);
    through.push((call[0] - start + end - call[1]) / 1e6);
  }
  const median = (a) => (a.sort((x, y) => x - y), a.length ? a[Math.floor(a.length / 2)] : 0);
  return { request_ms: median(request), reply_ms: median(reply), upstream_ms: median(upstream), through_ms: median(through) };
}

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// Rounds of `streams` concurrent paced streams through `url`; the process's resident size before,
// at its peak during each round and half a second after each round.
async function memoryRounds(pid, url) {
  const before = rssKiB(pid);
  const out = [];
  for (let r = 0; r < rounds; r++) {
    let peak = 0;
    const timer = setInterval(() => (peak = Math.max(peak, rssKiB(pid))), 50);
    const result = await load(url, "anthropic", streams, 2, 0);
    clearInterval(timer);
    peak = Math.max(peak, rssKiB(pid));
    // The size the proxy settles at once the round is over (it trims its heap after 200 ms idle).
    await new Promise((resolve) => setTimeout(resolve, 500));
    out.push({ peak_kib: peak, after_kib: rssKiB(pid), calls: result.calls, failures: result.failures });
  }
  return { before_kib: before, rounds: out };
}

const home = mkdtempSync(path.join(tmpdir(), "quarn-proxy-bench-"));
try {
  const fast = await upstream(deltas, 0);
  // 200 deltas per second: a stream of 100 deltas lasts half a second.
  const upstreamStamps = path.join(home, "upstream-stamps.txt");
  const paced = await upstream(100, 5000, upstreamStamps);
  // The least any proxy costs a paced call here: a relay that copies bytes to the same upstream.
  const relayChild = start(bench, ["relay", new URL(paced.url).port]);
  const relayUrl = `http://127.0.0.1:${(await firstLine(relayChild)).line.port}`;
  const result = { deltas_per_call: deltas, seconds_per_figure: seconds, turns, cores: (await import("node:os")).cpus().length };

  const ours = await ourProxy();
  await ours.configure(fast.url);
  const ccr = await router(fast.url, home);

  // The three roads take turns, so a slow moment of the machine does not land on one of them
  // alone; each figure is the round whose median is the middle one.
  const targets = { direct: [fast.url, "openai"], ours: [ours.url, "anthropic"], router: [ccr.url, "anthropic"] };
  const middle = (runs) => runs.sort((a, b) => a.median_ms - b.median_ms)[Math.floor(runs.length / 2)];
  for (const [name] of Object.entries(targets)) result[name] = {};
  for (const c of [1, 8]) {
    const runs = { direct: [], ours: [], router: [] };
    for (let round = 0; round < turns; round++) {
      for (const [name, [url, kind]] of Object.entries(targets)) runs[name].push(await load(url, kind, c));
    }
    for (const name of Object.keys(targets)) result[name][`c${c}`] = middle(runs[name]);
  }

  // Paced streams: the added time at the median of a realistic call, then the memory of many. A
  // paced call lasts half a second, so one run holds only a few calls: the two roads take turns
  // here too, and the added time is the middle of the turns' differences.
  await ours.configure(paced.url);
  const pacedRuns = [];
  for (let round = 0; round < turns; round++) {
    const directStamps = path.join(home, `direct-${round}.txt`);
    const oursStamps = path.join(home, `ours-${round}.txt`);
    const direct = await load(paced.url, "openai", 1, pacedSeconds, 1, directStamps);
    const through = await load(ours.url, "anthropic", 1, pacedSeconds, 1, oursStamps);
    const relayStamps = path.join(home, `relay-${round}.txt`);
    const relayed = await load(relayUrl, "openai", 1, pacedSeconds, 1, relayStamps);
    pacedRuns.push({
      direct,
      ours: through,
      relayed,
      added_ms: through.median_ms - direct.median_ms,
      paths: {
        direct: paths(directStamps, upstreamStamps),
        ours: paths(oursStamps, upstreamStamps),
        relay: paths(relayStamps, upstreamStamps),
      },
    });
  }
  pacedRuns.sort((a, b) => a.added_ms - b.added_ms);
  const pacedMiddle = pacedRuns[Math.floor(pacedRuns.length / 2)];
  result.paced_direct_c1 = pacedMiddle.direct;
  result.paced_ours_c1 = pacedMiddle.ours;
  result.paced_added_ms = pacedRuns.map((r) => r.added_ms);
  result.paced_paths = pacedMiddle.paths;
  result.paced_through_added_ms = pacedRuns.map((r) => r.paths.ours.through_ms - r.paths.direct.through_ms);
  result.paced_relay_added_ms = pacedRuns.map((r) => r.relayed.median_ms - r.direct.median_ms);
  result.paced_relay_through_added_ms = pacedRuns.map((r) => r.paths.relay.through_ms - r.paths.direct.through_ms);
  result.memory_ours = await memoryRounds(ours.child.pid, ours.url);
  result.ours_events = ours.events();
  console.log(JSON.stringify(result));
} finally {
  for (const child of children) child.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
}
