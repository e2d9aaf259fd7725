// A scripted OpenAI Responses server on loopback, for codex-acp in the chat's end-to-end tests.
// Every POST to /v1/responses is answered by the test's `reply(body)` with { text }, streamed as
// the Responses API streams a message: created, the message item, its text in word deltas, the
// finished item and the completed response with its usage. It records every request body
// (`requests`); nothing else is served (404).
import http from "node:http";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";

let nextId = 1;

function stream(res, text) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  const send = (event) => res.write(`event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`);
  const response = `resp_scripted_${nextId++}`;
  const item = `msg_scripted_${nextId++}`;
  send({ type: "response.created", response: { id: response } });
  send({ type: "response.output_item.added", output_index: 0, item: { type: "message", id: item, role: "assistant", content: [] } });
  for (const delta of text.match(/\S+\s*/g) ?? [text]) {
    send({ type: "response.output_text.delta", item_id: item, output_index: 0, content_index: 0, delta });
  }
  send({ type: "response.output_item.done", output_index: 0,
    item: { type: "message", id: item, role: "assistant", content: [{ type: "output_text", text }] } });
  send({ type: "response.completed", response: { id: response,
    usage: { input_tokens: 12, input_tokens_details: null, output_tokens: 5, output_tokens_details: null, total_tokens: 17 } } });
  res.end();
}

// The text of the last user message of a Responses request (its input_text parts joined).
export function lastUserInput(body) {
  const users = (body.input ?? []).filter((i) => i.type === "message" && i.role === "user");
  const last = users[users.length - 1];
  if (!last) return "";
  if (typeof last.content === "string") return last.content;
  return (last.content ?? []).filter((c) => c.type === "input_text").map((c) => c.text).join("\n");
}

export async function startResponsesScript(reply) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let raw = "";
    req.on("data", (d) => (raw += d));
    req.on("end", () => {
      if (req.method !== "POST" || req.url !== "/v1/responses") {
        res.writeHead(404, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: { message: "not scripted" } }));
        return;
      }
      let body = {};
      try {
        body = JSON.parse(raw);
      } catch {}
      requests.push(body);
      stream(res, (reply(body) ?? { text: "ok" }).text);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    async close() {
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// Codex's configuration in `home`: an API key in its credential file (what the page counts as
// signed in) and a model provider of the scripted server, chosen as the default.
export function codexHomeFor(home, url) {
  const dir = path.join(home, ".codex");
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, "auth.json"), JSON.stringify({ OPENAI_API_KEY: "sk-test-dummy" }));
  writeFileSync(path.join(dir, "config.toml"), [
    'model = "gpt-5-codex"',
    'model_provider = "scripted"',
    "[model_providers.scripted]",
    'name = "scripted"',
    `base_url = "${url}"`,
    'wire_api = "responses"',
    "",
  ].join("\n"));
}
