import { test } from "node:test";
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { baseEnv, initializeThrough, probe, shippedAgents, tempHome } from "./helpers.mjs";

const packages = {
  "claude-code": "@zed-industries/claude-code-acp",
  "gemini-cli": "@google/gemini-cli",
};

test("the shipped archives and their manifest were built", () => {
  const manifest = JSON.parse(readFileSync(path.join(shippedAgents, "manifest.json"), "utf8"));
  assert.deepEqual(manifest.agents.map((a) => a.name).sort(), ["claude-code", "gemini-cli"]);
});

for (const id of Object.keys(packages)) {
  test(`${id}: install, is_installed, check_update, update, and the command answers initialize`, async (t) => {
    const home = tempHome(t);
    // A copy of the shipped folder, so that the manifest can be bumped.
    const shipped = mkdtempSync(path.join(tmpdir(), "quarn-shipped-"));
    t.after(() => import("node:fs").then((fs) => fs.rmSync(shipped, { recursive: true, force: true })));
    cpSync(shippedAgents, shipped, { recursive: true });
    const env = baseEnv(home, { QUARN_BUNDLED_AGENTS_DIR: shipped });

    assert.deepEqual(await probe("is_installed", id, env), { ok: true, value: false });
    assert.deepEqual(await probe("check_update", id, env), { ok: true, value: false });
    assert.deepEqual(await probe("install", id, env), { ok: true });
    const installDir = path.join(home, ".quarn", "agents", id);
    const packageJson = path.join(installDir, "node_modules", ...packages[id].split("/"), "package.json");
    assert.ok(existsSync(packageJson));
    const installedVersion = JSON.parse(readFileSync(packageJson, "utf8")).version;
    assert.deepEqual(await probe("is_installed", id, env), { ok: true, value: true });
    assert.deepEqual(await probe("check_update", id, env), { ok: true, value: false });

    const manifestPath = path.join(shipped, "manifest.json");
    const manifest = JSON.parse(readFileSync(manifestPath, "utf8"));
    manifest.agents.find((a) => a.name === id).version = "999.0.0";
    writeFileSync(manifestPath, JSON.stringify(manifest));
    assert.deepEqual(await probe("check_update", id, env), { ok: true, value: true });
    assert.deepEqual(await probe("update", id, env), { ok: true });
    // The archive still holds the real package: the update unpacks it again, whole.
    assert.equal(JSON.parse(readFileSync(packageJson, "utf8")).version, installedVersion);
    assert.deepEqual(await probe("is_installed", id, env), { ok: true, value: true });
    assert.deepEqual(await probe("check_update", id, env), { ok: true, value: true });

    const command = await probe("get_command", id, env);
    assert.equal(command.ok, true);
    assert.equal(command.value.args[0], path.join(installDir, "node_modules", ...packages[id].split("/"),
      id === "claude-code" ? "dist/index.js" : "bundle/gemini.js"));
    assert.deepEqual(command.value.env.slice(0, 7), [
      ["npm_config_loglevel", "silent"], ["npm_config_update_notifier", "false"], ["npm_config_fund", "false"],
      ["npm_config_audit", "false"], ["npm_config_progress", "false"], ["NO_UPDATE_NOTIFIER", "1"], ["CI", "true"],
    ]);
    const reply = await initializeThrough(command.value, { HOME: home, PATH: process.env.PATH });
    assert.equal(typeof reply.protocolVersion, "number");
    assert.ok(reply.agentCapabilities, JSON.stringify(reply));
  });
}

test("auggie has no shipped archive and cannot install", async (t) => {
  const home = tempHome(t);
  const r = await probe("install", "auggie", baseEnv(home, { QUARN_BUNDLED_AGENTS_DIR: shippedAgents }));
  assert.equal(r.ok, false);
  assert.equal(r.error.code, -32603);
  assert.equal(JSON.parse(r.error.data), "No bundled archive configured for agent 'auggie'. Bundled agents must be used.");
});
