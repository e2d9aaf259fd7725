// A scripted Anthropic Messages server on loopback for the Claude Code peer tests. Every POST to
// /v1/messages is answered by the test's `reply(body)` with one of:
//   { text, stopReason }                a text turn (streamed as text deltas when asked to stream)
//   { thinking, text }                  the same after a thinking block (thinking deltas, then a signature)
//   { toolUse: { name, input } }        one tool_use block, stop_reason "tool_use"
//   { text, toolUse }                   a text block before the tool_use block
//   { hold: true }                      the stream starts and then never ends (until the client goes)
// It records every request body it got (`requests`) and its headers (`heads`, same order). Nothing
// else of the API is served (404).
import http from "node:http";

function sse(res, event, data) {
  res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
}

let nextId = 1;

function message(model) {
  return {
    id: `msg_scripted_${nextId++}`, type: "message", role: "assistant", model: model ?? "claude-scripted",
    content: [], stop_reason: null, stop_sequence: null,
    usage: { input_tokens: 12, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
  };
}

// `answer.paceMs`: the text's pieces go that far apart, as a model's tokens do, instead of back to
// back (then the agent may read them in one go, and the program may pass them on as one piece).
async function stream(res, body, answer) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", "request-id": "req_scripted" });
  sse(res, "message_start", { type: "message_start", message: message(body.model) });
  if (answer.hold) {
    sse(res, "ping", { type: "ping" });
    return;  // never finished: the client gives up or goes away
  }
  if (answer.toolUse) {
    const id = `toolu_scripted_${nextId++}`;
    let index = 0;
    if (answer.text) {
      sse(res, "content_block_start", { type: "content_block_start", index, content_block: { type: "text", text: "" } });
      sse(res, "content_block_delta", { type: "content_block_delta", index, delta: { type: "text_delta", text: answer.text } });
      sse(res, "content_block_stop", { type: "content_block_stop", index });
      index++;
    }
    sse(res, "content_block_start", { type: "content_block_start", index,
      content_block: { type: "tool_use", id, name: answer.toolUse.name, input: {} } });
    sse(res, "content_block_delta", { type: "content_block_delta", index,
      delta: { type: "input_json_delta", partial_json: JSON.stringify(answer.toolUse.input) } });
    sse(res, "content_block_stop", { type: "content_block_stop", index });
    sse(res, "message_delta", { type: "message_delta", delta: { stop_reason: "tool_use", stop_sequence: null },
      usage: { output_tokens: 20 } });
  } else {
    let index = 0;
    if (answer.thinking) {
      sse(res, "content_block_start", { type: "content_block_start", index, content_block: { type: "thinking", thinking: "", signature: "" } });
      sse(res, "content_block_delta", { type: "content_block_delta", index, delta: { type: "thinking_delta", thinking: answer.thinking } });
      sse(res, "content_block_delta", { type: "content_block_delta", index, delta: { type: "signature_delta", signature: "c2NyaXB0ZWQ=" } });
      sse(res, "content_block_stop", { type: "content_block_stop", index });
      index++;
    }
    sse(res, "content_block_start", { type: "content_block_start", index, content_block: { type: "text", text: "" } });
    // Word by word, so that the agent streams several chunks.
    for (const piece of answer.text.match(/\S+\s*/g) ?? [answer.text]) {
      if (answer.paceMs) await new Promise((resolve) => setTimeout(resolve, answer.paceMs));
      sse(res, "content_block_delta", { type: "content_block_delta", index, delta: { type: "text_delta", text: piece } });
    }
    sse(res, "content_block_stop", { type: "content_block_stop", index });
    sse(res, "message_delta", { type: "message_delta", delta: { stop_reason: answer.stopReason ?? "end_turn",
      stop_sequence: null }, usage: { output_tokens: 10 } });
  }
  sse(res, "message_stop", { type: "message_stop" });
  res.end();
}

function whole(res, body, answer) {
  const m = message(body.model);
  if (answer.toolUse) {
    m.content = [
      ...(answer.text ? [{ type: "text", text: answer.text }] : []),
      { type: "tool_use", id: `toolu_scripted_${nextId++}`, name: answer.toolUse.name, input: answer.toolUse.input },
    ];
    m.stop_reason = "tool_use";
  } else {
    m.content = [
      ...(answer.thinking ? [{ type: "thinking", thinking: answer.thinking, signature: "c2NyaXB0ZWQ=" }] : []),
      { type: "text", text: answer.text ?? "ok" },
    ];
    m.stop_reason = answer.stopReason ?? "end_turn";
  }
  res.writeHead(200, { "content-type": "application/json" });
  res.end(JSON.stringify(m));
}

// The text of the last user message of a request (text blocks joined), and whether that message
// carries a tool result.
export function lastUserTurn(body) {
  const users = (body.messages ?? []).filter((m) => m.role === "user");
  const last = users[users.length - 1];
  if (!last) return { text: "", toolResult: false };
  if (typeof last.content === "string") return { text: last.content, toolResult: false };
  return {
    text: last.content.filter((b) => b.type === "text").map((b) => b.text).join("\n"),
    toolResult: last.content.some((b) => b.type === "tool_result"),
  };
}

export async function startAnthropicScript(reply) {
  const requests = [];
  const heads = [];
  const open = new Set();
  const server = http.createServer((req, res) => {
    let raw = "";
    req.on("data", (d) => (raw += d));
    req.on("end", () => {
      if (req.method !== "POST" || !req.url.startsWith("/v1/messages") || req.url.startsWith("/v1/messages/count_tokens")) {
        res.writeHead(404, { "content-type": "application/json" });
        res.end(JSON.stringify({ type: "error", error: { type: "not_found_error", message: "not scripted" } }));
        return;
      }
      let body = {};
      try {
        body = JSON.parse(raw);
      } catch {}
      requests.push(body);
      heads.push(req.headers);
      open.add(res);
      res.on("close", () => open.delete(res));
      const answer = reply(body) ?? { text: "ok" };
      if (body.stream) stream(res, body, answer);
      else whole(res, body, answer);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    heads,
    async close() {
      for (const res of open) res.destroy();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
