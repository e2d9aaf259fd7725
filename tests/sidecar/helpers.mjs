// Shared pieces of the sidecar peer tests: the built programs, throw-away homes, running the
// descriptor probe, and an ACP initialize against a started agent command.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";
import { sanitizerEnv } from "../sanitizers/env.mjs";

export const agentBinary = process.env.QUARN_ACP_AGENT;
export const probeBinary = process.env.QUARN_DESCRIPTOR_PROBE;
export const shippedAgents = process.env.QUARN_SHIPPED_AGENTS;

export function tempHome(t) {
  const home = mkdtempSync(path.join(tmpdir(), "quarn-sidecar-"));
  // An agent's own helper process may still write below the home for a moment after the agent
  // has gone (gemini-cli's settings), so the removal takes another look at a folder that refilled.
  t.after(() => rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 }));
  return home;
}

// The environment of a run: only what the test names, plus a PATH that finds node and npm.
export function baseEnv(home, extra = {}) {
  return { HOME: home, PATH: process.env.PATH, NO_PROXY: "127.0.0.1,localhost", ...sanitizerEnv(), ...extra };
}

// One descriptor operation through the sidecar's real start-up; resolves to the parsed outcome.
export function probe(op, agent, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(probeBinary, [op, agent], { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("close", (code) => {
      if (code !== 0) return reject(new Error(`probe ${op} ${agent} exited ${code}: ${err}`));
      try {
        resolve(JSON.parse(out.trim()));
      } catch (e) {
        reject(new Error(`probe output not JSON: ${out} ${err}`));
      }
    });
  });
}

export function runAgent(env, input = "") {
  return spawnSync(agentBinary, [], { env, input, encoding: "utf8", timeout: 60_000 });
}

// Starts the command the descriptor produced (applying its env pairs in order over ours) and
// answers `initialize` through the SDK's client connection. Resolves to the initialize response.
export async function initializeThrough(command, env) {
  const childEnv = { ...env };
  for (const [name, value] of command.env) childEnv[name] = value;
  // In a process group of its own: an agent may start a second copy of itself (gemini-cli does, to
  // get a larger heap), and that copy goes with it at the end, before the test removes its home.
  const child = spawn(command.program, command.args, { env: childEnv, stdio: ["pipe", "pipe", "pipe"], detached: true });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((_, reject) =>
    child.on("exit", (code) => reject(new Error(`agent exited ${code} before answering: ${stderr}`))),
  );
  try {
    const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
    const client = {
      requestPermission: async () => ({ outcome: { outcome: "cancelled" } }),
      sessionUpdate: async () => {},
      readTextFile: async () => ({ content: "" }),
      writeTextFile: async () => ({}),
    };
    const connection = new acp.ClientSideConnection(() => client, stream);
    const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error(`no initialize answer: ${stderr}`)), 60_000).unref());
    return await Promise.race([
      connection.initialize({ protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: { fs: { readTextFile: true, writeTextFile: true } } }),
      exited,
      timeout,
    ]);
  } finally {
    const closed = new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.once("exit", resolve)));
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // the group has gone already
    }
    await closed;
  }
}
