import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync, copyFileSync, utimesSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { baseEnv, initializeThrough, probe, tempHome } from "./helpers.mjs";

const require = createRequire(import.meta.url);
const realBinary = path.join(path.dirname(require.resolve("@zed-industries/codex-acp-linux-x64/package.json")), "bin", "codex-acp");
const tag = "v0.16.0";
const asset = "codex-acp-0.16.0-x86_64-unknown-linux-gnu.tar.gz";

// The release archive as codex-acp publishes it: the binary alone at the top of a tar.gz. With
// `stub`, a small script stands in for the binary, for installs that are never started.
function makeReleaseArchive(t, { stub = false } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), "quarn-release-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  mkdirSync(path.join(dir, "in"));
  if (stub) writeFileSync(path.join(dir, "in", "codex-acp"), "#!/bin/sh\nexit 0\n");
  else copyFileSync(realBinary, path.join(dir, "in", "codex-acp"));
  execFileSync("chmod", ["755", path.join(dir, "in", "codex-acp")]);
  const archive = path.join(dir, asset);
  execFileSync("tar", ["czf", archive, "-C", path.join(dir, "in"), "codex-acp"]);
  return readFileSync(archive);
}

// A local stand-in for the release API and download host, whose latest release is `latest`.
async function fakeRelease(t, bytes, digest, latest = tag) {
  const latestAsset = `codex-acp-${latest.replace(/^v+/, "")}-x86_64-unknown-linux-gnu.tar.gz`;
  const requests = [];
  const server = createServer((req, res) => {
    requests.push({ url: req.url, userAgent: req.headers["user-agent"] });
    if (req.url === "/repos/zed-industries/codex-acp/releases/latest") {
      res.setHeader("content-type", "application/json");
      res.end(JSON.stringify({ tag_name: latest, assets: [{ name: latestAsset, digest: `sha256:${digest}` }] }));
    } else if (req.url === `/zed-industries/codex-acp/releases/download/${latest}/${latestAsset}`) {
      res.end(bytes);
    } else {
      res.statusCode = 404;
      res.end("not found");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => server.close());
  const base = `http://127.0.0.1:${server.address().port}`;
  const download = `/zed-industries/codex-acp/releases/download/${latest}/${latestAsset}`;
  return { requests, download, env: { QUARN_GITHUB_API_BASE: base, QUARN_GITHUB_DOWNLOAD_BASE: base } };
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

// An install over version folders already in place. Of the other folders it removes at most one:
// the highest after the install, when that is not the new tag's folder (a downgrade); lower
// folders stay. Folder names and tags are versions ("0.4.2" and "v0.4.2" are the same version,
// the newer folder first), while the update check compares the texts as they stand.
const installOverCases = [
  { name: "a downgrade removes the version it replaces", installed: ["v0.5.0"], latest: "v0.4.0", after: ["v0.4.0"] },
  { name: "a downgrade keeps the lower versions", installed: ["v0.3.0", "v0.5.0"], latest: "v0.4.0",
    after: ["v0.3.0", "v0.4.0"] },
  { name: "a downgrade removes only the highest of two higher versions", installed: ["v0.5.0", "v0.6.0"],
    latest: "v0.4.0", after: ["v0.4.0", "v0.5.0"], starts: "v0.5.0" },
  { name: "an upgrade removes nothing", installed: ["v0.3.0"], latest: "v0.4.0", after: ["v0.3.0", "v0.4.0"] },
  { name: "folder 0.4.2 is the version of tag v0.4.2: it stays, and the newer v0.4.2 starts", installed: ["0.4.2"],
    latest: "v0.4.2", after: ["0.4.2", "v0.4.2"] },
  { name: "folder 2.0.0 is the version of tag v2.0.0: it stays, and the newer v2.0.0 starts", installed: ["2.0.0"],
    latest: "v2.0.0", after: ["2.0.0", "v2.0.0"] },
];

for (const c of installOverCases) {
  test(`install over ${c.installed.join(", ")} with latest ${c.latest}: ${c.name}`, async (t) => {
    const bytes = makeReleaseArchive(t, { stub: true });
    const release = await fakeRelease(t, bytes, createHash("sha256").update(bytes).digest("hex"), c.latest);
    const home = tempHome(t);
    const env = baseEnv(home, release.env);
    const dir = path.join(home, ".quarn", "agents", "codex");
    // The folders already there are a day old, so that the new one is the more recently modified.
    const dayAgo = new Date(Date.now() - 24 * 3600 * 1000);
    for (const version of c.installed) {
      mkdirSync(path.join(dir, version), { recursive: true });
      writeFileSync(path.join(dir, version, "codex-acp"), "#!/bin/sh\n");
      utimesSync(path.join(dir, version), dayAgo, dayAgo);
    }

    // No installed folder has the tag's exact name.
    assert.deepEqual(await probe("check_update", "codex", env), { ok: true, value: true });
    assert.deepEqual(await probe("install", "codex", env), { ok: true });
    assert.equal(release.requests.filter((r) => r.url === release.download).length, 1);
    assert.deepEqual(readdirSync(dir).sort(), c.after);
    assert.ok(existsSync(path.join(dir, c.latest, "codex-acp")));
    const starts = c.starts ?? c.latest;
    const command = await probe("get_command", "codex", env);
    assert.equal(command.value.program, path.join(dir, starts, "codex-acp"));
    assert.deepEqual(await probe("check_update", "codex", env), { ok: true, value: starts !== c.latest });
  });
}
