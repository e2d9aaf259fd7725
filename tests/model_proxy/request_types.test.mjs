// Every OpenAI request that our translation makes from a table of Anthropic requests type-checks
// against the openai package's ChatCompletionCreateParams (tsc, strict), and obeys the rule that
// OpenAI-compatible upstreams enforce: a tool message directly follows the assistant message whose
// tool_calls hold its id (or another tool message answering the same assistant message).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { checkToolOrder, runTool } from "./tool.mjs";

const here = dirname(fileURLToPath(import.meta.url));

const schema = { type: "object", properties: { command: { type: "string" } }, required: ["command"] };
const tools = [
  { name: "Bash", description: "Run a command", input_schema: schema, cache_control: { type: "ephemeral" } },
  { name: "Read", input_schema: { type: "object", properties: { path: { type: "string" } } } },
  { type: "web_search_20250305", name: "web_search", max_uses: 3 },
];

const conversation = [
  { role: "user", content: [{ type: "text", text: "List the files" }, { type: "image", source: { type: "base64", media_type: "image/png", data: "iVBOR" } }] },
  { role: "assistant", content: [
    { type: "thinking", thinking: "I should run ls.", signature: "sig" },
    { type: "text", text: "Running ls." },
    { type: "tool_use", id: "toolu_1", name: "Bash", input: { command: "ls" } },
    { type: "tool_use", id: "toolu_2", name: "Read", input: { path: "README.md" } }] },
  { role: "user", content: [
    { type: "tool_result", tool_use_id: "toolu_1", content: "a\nb" },
    { type: "tool_result", tool_use_id: "toolu_2", is_error: true, content: [{ type: "text", text: "no such file" }] },
    { type: "text", text: "Now summarise." }] },
  { role: "assistant", content: "Two files." },
];

const base = { model: "claude-sonnet", max_tokens: 1024, messages: conversation };
const cases = {
  minimal: { model: "m", messages: [{ role: "user", content: "hi" }] },
  streamedWithTools: { ...base, stream: true, tools, tool_choice: { type: "auto" },
    system: [{ type: "text", text: "You are helpful.", cache_control: { type: "ephemeral" } }, { type: "text", text: "Be brief." }] },
  anyTool: { ...base, tools, tool_choice: { type: "any", disable_parallel_tool_use: true }, temperature: 0.7, top_p: 0.9 },
  namedTool: { ...base, tools, tool_choice: { type: "tool", name: "Bash" }, stop_sequences: ["END"] },
  noTool: { ...base, tools, tool_choice: { type: "none" }, system: "plain system", thinking: { type: "enabled", budget_tokens: 2048 }, top_k: 5 },
  toolResultsOnly: { model: "m", max_tokens: 1, messages: [
    { role: "assistant", content: [{ type: "tool_use", id: "t", name: "Bash", input: {} }] },
    { role: "user", content: [{ type: "text", text: "before" }, { type: "tool_result", tool_use_id: "t" }] }] },
};

test("translated requests type-check as ChatCompletionCreateParams and keep tool messages in place", () => {
  const dir = mkdtempSync(join(tmpdir(), "quarn-openai-types-"));
  try {
    const files = [];
    const bodies = {};
    for (const [name, anthropic] of Object.entries(cases)) {
      const r = runTool("request", JSON.stringify(anthropic));
      assert.ok(r.ok, `${name}: ${r.err}`);
      bodies[name] = JSON.parse(r.out);
      checkToolOrder(name, bodies[name].messages);
      files.push(`${name}.ts`);
      writeFileSync(join(dir, `${name}.ts`),
        `import type { ChatCompletionCreateParams } from "openai/resources/chat/completions";\n` +
        `export const body: ChatCompletionCreateParams = ${r.out};\n`);
    }
    // A body the type must refuse, so that a check that accepts anything cannot pass unnoticed.
    writeFileSync(join(dir, "control.ts"),
      `import type { ChatCompletionCreateParams } from "openai/resources/chat/completions";\n` +
      `export const body: ChatCompletionCreateParams = {"model":"m","messages":[{"role":"robot","content":"x"}]};\n`);
    writeFileSync(join(dir, "tsconfig.json"), JSON.stringify({
      compilerOptions: { strict: true, noEmit: true, skipLibCheck: true, module: "nodenext", moduleResolution: "nodenext",
        target: "es2022", types: [], baseUrl: ".", paths: { "openai/*": [join(here, "node_modules/openai/*")] } },
      files,
    }));
    const tsc = join(here, "node_modules/typescript/bin/tsc");
    const run = (project) => spawnSync(process.execPath, [tsc, "-p", project], { encoding: "utf8" });
    const good = run(join(dir, "tsconfig.json"));
    assert.equal(good.status, 0, good.stdout + good.stderr);
    writeFileSync(join(dir, "tsconfig.control.json"), JSON.stringify({ extends: "./tsconfig.json", files: ["control.ts"] }));
    const control = run(join(dir, "tsconfig.control.json"));
    assert.notEqual(control.status, 0, "the control body type-checked");
    assert.match(control.stdout, /robot/);

    // What the table's requests must come out as, beyond type-checking.
    const s = bodies.streamedWithTools;
    assert.deepEqual(s.stream_options, { include_usage: true });
    assert.equal(s.tool_choice, "auto");
    assert.deepEqual(s.tools.map((t) => t.function.name), ["Bash", "Read"]);
    assert.equal(s.messages[0].content, "You are helpful.\nBe brief.");
    assert.deepEqual(s.messages.map((m) => m.role), ["system", "user", "assistant", "tool", "tool", "user", "assistant"]);
    assert.equal(s.messages[4].content, "[Error] no such file");
    assert.equal(bodies.anyTool.tool_choice, "required");
    assert.equal(bodies.anyTool.parallel_tool_calls, false);
    assert.equal(bodies.anyTool.temperature, 0.7);
    assert.deepEqual(bodies.namedTool.tool_choice, { type: "function", function: { name: "Bash" } });
    assert.equal(bodies.noTool.tool_choice, "none");
    assert.deepEqual(bodies.toolResultsOnly.messages.map((m) => m.role), ["assistant", "tool", "user"]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
