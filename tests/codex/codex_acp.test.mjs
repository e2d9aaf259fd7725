// The real codex-acp Linux binary as the build ships it, installed by our installer and started:
// it answers the SDK client's `initialize`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const tool = process.env.QUARN_CODEX_INSTALL_TOOL;
const archives = process.env.QUARN_AGENT_ARCHIVES;

test("the shipped codex-acp installs with its exec bit and answers initialize", async (t) => {
  const shipped = readdirSync(join(archives, "codex-acp"));
  assert.equal(shipped.length, 1, `one shipped archive: ${shipped}`);
  const version = /^codex-acp-(.+)-x86_64-unknown-linux-gnu\.zip$/.exec(shipped[0])?.[1];
  assert.ok(version, shipped[0]);

  const home = mkdtempSync(join(tmpdir(), "quarn-codex-home-"));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  const binary = execFileSync(tool, [archives, home], { encoding: "utf8" }).trim();
  assert.equal(binary, join(home, ".quarn", "agents", "codex", `v${version}`, "codex-acp"));
  assert.ok(statSync(binary).mode & 0o100, "executable");
  // A second start finds it installed and unpacks nothing.
  assert.equal(execFileSync(tool, [archives, home], { encoding: "utf8" }).trim(), binary);

  const child = spawn(binary, [], {
    env: { PATH: process.env.PATH, HOME: home },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  t.after(() => child.kill("SIGKILL"));
  const client = {
    requestPermission: async () => ({ outcome: { outcome: "cancelled" } }),
    sessionUpdate: async () => {},
  };
  const connection = new acp.ClientSideConnection(
    () => client,
    acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)),
  );
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer; stderr: ${stderr}`)), 60_000);
    child.on("exit", (code) => reject(new Error(`codex-acp ended (${code}); stderr: ${stderr}`)));
  });
  t.after(() => clearTimeout(timer));
  const answer = await Promise.race([
    connection.initialize({
      protocolVersion: acp.PROTOCOL_VERSION,
      clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
    }),
    timeout,
  ]);
  assert.equal(answer.protocolVersion, acp.PROTOCOL_VERSION);
  assert.ok(Array.isArray(answer.authMethods) && answer.authMethods.length > 0, JSON.stringify(answer));
});
