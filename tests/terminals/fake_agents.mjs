// The terminal peer tests' fake agent (fake_terminal_agent/index.js) packed as the shipped
// "claude-code" archive, with the SDK beside it, once per test process.
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

let packed;
export function agentsDir() {
  if (packed) return packed;
  const root = mkdtempSync(path.join(tmpdir(), "quarn-terminal-agent-"));
  process.on("exit", () => rmSync(root, { recursive: true, force: true }));
  const tree = path.join(root, "tree");
  const pkg = path.join(tree, "node_modules", "@zed-industries", "claude-code-acp");
  mkdirSync(path.join(pkg, "dist"), { recursive: true });
  cpSync(path.join(here, "fake_terminal_agent", "index.js"), path.join(pkg, "dist", "index.js"));
  writeFileSync(path.join(pkg, "package.json"), JSON.stringify({
    name: "@zed-industries/claude-code-acp", version: "0.0.1-fake", type: "module",
    dependencies: { "@agentclientprotocol/sdk": "*", zod: "*" },
  }));
  for (const dep of ["@agentclientprotocol/sdk", "zod"]) {
    cpSync(path.join(here, "..", "node_modules", dep), path.join(tree, "node_modules", dep), { recursive: true });
  }
  const out = path.join(root, "agents");
  mkdirSync(out);
  execFileSync("zip", ["-q", "-r", "-X", path.join(out, "claude-code.zip"), "node_modules"], { cwd: tree });
  writeFileSync(path.join(out, "manifest.json"), JSON.stringify({ agents: [{ name: "claude-code", version: "0.0.1-fake" }] }));
  packed = out;
  return out;
}

