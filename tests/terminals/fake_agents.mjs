// The terminal peer tests' fake agent (fake_terminal_agent/index.js) packed as the shipped
// "claude-code" archive, with the SDK beside it, once per test process.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { packFakeClaudeCode } from "../hub/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

export function agentsDir() {
  return packFakeClaudeCode(path.join(here, "fake_terminal_agent", "index.js"), "quarn-terminal-agent-");
}
