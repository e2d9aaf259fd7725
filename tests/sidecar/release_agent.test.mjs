import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync, copyFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { baseEnv, initializeThrough, probe, tempHome } from "./helpers.mjs";

const require = createRequire(import.meta.url);
const realBinary = path.join(path.dirname(require.resolve("@zed-industries/codex-acp-linux-x64/package.json")), "bin", "codex-acp");
const tag = "v0.16.0";
const asset = "codex-acp-0.16.0-x86_64-unknown-linux-gnu.tar.gz";

// The release archive as codex-acp publishes it: the binary alone at the top of a tar.gz.
function makeReleaseArchive(t) {
  const dir = mkdtempSync(path.join(tmpdir(), "quarn-release-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  mkdirSync(path.join(dir, "in"));
  copyFileSync(realBinary, path.join(dir, "in", "codex-acp"));
  execFileSync("chmod", ["755", path.join(dir, "in", "codex-acp")]);
  const archive = path.join(dir, asset);
  execFileSync("tar", ["czf", archive, "-C", path.join(dir, "in"), "codex-acp"]);
  return readFileSync(archive);
}

// A local stand-in for the release API and download host.
async function fakeRelease(t, bytes, digest) {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push({ url: req.url, userAgent: req.headers["user-agent"] });
    if (req.url === "/repos/zed-industries/codex-acp/releases/latest") {
      res.setHeader("content-type", "application/json");
      res.end(JSON.stringify({ tag_name: tag, assets: [{ name: asset, digest: `sha256:${digest}` }] }));
    } else if (req.url === `/zed-industries/codex-acp/releases/download/${tag}/${asset}`) {
      res.end(bytes);
    } else {
      res.statusCode = 404;
      res.end("not found");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => server.close());
  const base = `http://127.0.0.1:${server.address().port}`;
  return { requests, env: { QUARN_GITHUB_API_BASE: base, QUARN_GITHUB_DOWNLOAD_BASE: base } };
}

test("codex installs from the release under its tag folder, starts and answers initialize", async (t) => {
  const bytes = makeReleaseArchive(t);
  const release = await fakeRelease(t, bytes, createHash("sha256").update(bytes).digest("hex"));
  const home = tempHome(t);
  const env = baseEnv(home, release.env);

  assert.deepEqual(await probe("is_installed", "codex", env), { ok: true, value: false });
  assert.deepEqual(await probe("check_update", "codex", env), { ok: true, value: true });
  assert.deepEqual(await probe("install", "codex", env), { ok: true });
  const binary = path.join(home, ".quarn", "agents", "codex", tag, "codex-acp");
  assert.ok(existsSync(binary));
  assert.deepEqual(readdirSync(path.join(home, ".quarn", "agents")), ["codex"]);
  assert.deepEqual(await probe("is_installed", "codex", env), { ok: true, value: true });
  assert.deepEqual(await probe("check_update", "codex", env), { ok: true, value: false });
  assert.ok(release.requests.every((r) => r.userAgent === "quarn-acp-agent"));

  const command = await probe("get_command", "codex", env);
  assert.equal(command.value.program, binary);
  const reply = await initializeThrough(command.value, { HOME: home, PATH: process.env.PATH });
  assert.equal(reply.protocolVersion, 1);
});

test("a wrong digest refuses the install and leaves nothing behind", async (t) => {
  const bytes = makeReleaseArchive(t);
  const release = await fakeRelease(t, bytes, "0".repeat(64));
  const home = tempHome(t);
  const r = await probe("install", "codex", baseEnv(home, release.env));
  assert.equal(r.ok, false);
  assert.match(JSON.parse(r.error.data), /^SHA-256 digest of codex-acp-0\.16\.0-x86_64-unknown-linux-gnu\.tar\.gz is [0-9a-f]{64}, but release v0\.16\.0 lists 0{64}; refusing to install it$/);
  const agents = path.join(home, ".quarn", "agents");
  assert.deepEqual(existsSync(agents) ? readdirSync(agents) : [], []);
});

test("local mode makes no request at all", async (t) => {
  const bytes = makeReleaseArchive(t);
  const release = await fakeRelease(t, bytes, createHash("sha256").update(bytes).digest("hex"));
  const home = tempHome(t);
  const env = baseEnv(home, { ...release.env, USE_LOCAL_CODEX: "" });

  assert.deepEqual(await probe("check_update", "codex", env), { ok: true, value: false });
  const missing = await probe("install", "codex", env);
  assert.equal(missing.ok, false);
  const dir = path.join(home, ".quarn", "agents", "codex");
  assert.equal(JSON.parse(missing.error.data),
    `local mode enabled but no version found in ${dir}. Please manually place the binary in ${dir}/{version}/codex-acp`);

  mkdirSync(path.join(dir, "v0.1.0"), { recursive: true });
  copyFileSync(realBinary, path.join(dir, "v0.1.0", "codex-acp"));
  assert.deepEqual(await probe("install", "codex", env), { ok: true });
  assert.deepEqual(await probe("update", "codex", env), { ok: true });
  assert.equal(release.requests.length, 0);
});

test("an installed codex starts offline: the failed update check only costs a warning", async (t) => {
  const { startSidecar, initializeAgent } = await import("../hub/harness.mjs");
  const bytes = makeReleaseArchive(t);
  const release = await fakeRelease(t, bytes, createHash("sha256").update(bytes).digest("hex"));
  const home = tempHome(t);
  assert.deepEqual(await probe("install", "codex", baseEnv(home, release.env)), { ok: true });
  // Nothing listens on the release host any more.
  const offline = { QUARN_GITHUB_API_BASE: "http://127.0.0.1:9", QUARN_GITHUB_DOWNLOAD_BASE: "http://127.0.0.1:9" };
  const s = await startSidecar(t, { env: { HOME: home, QUARN_DEBUG: "1", ...offline } });
  const reply = await initializeAgent(s.connection, "codex");
  assert.equal(reply.protocolVersion, 1);
  assert.match(reply._meta["quarn/agentInstanceId"], /^[0-9a-f]{32}$/);
  // The warning names the cause: the release host's refused connection, not only "Internal error".
  assert.match(s.stderr(), /WARN [^\]]*\] Failed to check for updates of agent 'codex': Internal error: "failed to fetch latest release: [^"\n]*Couldn't connect to server[^"\n]*"\. Starting the installed version\n/);
});
