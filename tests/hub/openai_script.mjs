// A scripted OpenAI chat-completions server on loopback for the model proxy's end-to-end tests.
// Every POST to /v1/chat/completions is answered by the test's `reply(body)` with one of:
//   { text }                           a text turn (streamed word by word when asked to stream)
//   { toolCall: { name, arguments } }  one function call, finish_reason "tool_calls"; with
//                                      `raw` the arguments text as given (JSON or not), with
//                                      `finish` another finish reason
// It records every request (path, headers, body). Nothing else is served (404).
import http from "node:http";

let nextId = 1;

// Each reply has an id of its own, as real services give: Claude Code merges the assistant
// messages of one id in its history.
let replyId = "chatcmpl-scripted-0";

function chunk(model, delta, finish = null) {
  return { id: replyId, object: "chat.completion.chunk", created: 1700000000, model,
    choices: [{ index: 0, delta, finish_reason: finish }] };
}

const usage = { prompt_tokens: 21, completion_tokens: 7, total_tokens: 28 };

function stream(res, model, answer) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  const send = (c) => res.write(`data: ${JSON.stringify(c)}\n\n`);
  send(chunk(model, { role: "assistant", content: "" }));
  if (answer.toolCall) {
    const args = argumentsOf(answer.toolCall);
    const half = Math.floor(args.length / 2);
    // The arguments in two pieces, as real services send them.
    send(chunk(model, { tool_calls: [{ index: 0, id: `call_scripted_${nextId++}`, type: "function",
      function: { name: answer.toolCall.name, arguments: args.slice(0, half) } }] }));
    send(chunk(model, { tool_calls: [{ index: 0, function: { arguments: args.slice(half) } }] }));
    send(chunk(model, {}, answer.toolCall.finish ?? "tool_calls"));
  } else {
    for (const piece of answer.text.match(/\S+\s*/g) ?? [answer.text]) send(chunk(model, { content: piece }));
    send(chunk(model, {}, "stop"));
  }
  send({ id: replyId, object: "chat.completion.chunk", created: 1700000000, model, choices: [], usage });
  res.end("data: [DONE]\n\n");
}

function whole(res, model, answer) {
  const message = { role: "assistant", content: answer.text ?? null };
  if (answer.toolCall) {
    message.tool_calls = [{ id: `call_scripted_${nextId++}`, type: "function",
      function: { name: answer.toolCall.name, arguments: argumentsOf(answer.toolCall) } }];
  }
  res.writeHead(200, { "content-type": "application/json" });
  res.end(JSON.stringify({ id: replyId, object: "chat.completion", created: 1700000000, model,
    choices: [{ index: 0, message, finish_reason: answer.toolCall ? answer.toolCall.finish ?? "tool_calls" : "stop" }], usage }));
}

function argumentsOf(call) {
  return call.raw ?? JSON.stringify(call.arguments);
}

// The text of the last user message of a chat request, and whether a tool result came after it.
export function lastTurn(body) {
  const messages = body.messages ?? [];
  const last = messages[messages.length - 1];
  const toolResult = last?.role === "tool";
  const users = messages.filter((m) => m.role === "user");
  const user = users[users.length - 1];
  const text = !user ? "" : typeof user.content === "string" ? user.content
    : (user.content ?? []).filter((p) => p.type === "text").map((p) => p.text).join("\n");
  return { text, toolResult };
}

export async function startOpenAiScript(reply) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let raw = "";
    req.on("data", (d) => (raw += d));
    req.on("end", () => {
      if (req.method !== "POST" || req.url !== "/v1/chat/completions") {
        res.writeHead(404, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: { message: "not scripted", type: "invalid_request_error" } }));
        return;
      }
      let body = {};
      try {
        body = JSON.parse(raw);
      } catch {}
      requests.push({ path: req.url, headers: req.headers, body });
      const answer = reply(body) ?? { text: "ok" };
      replyId = `chatcmpl-scripted-${nextId++}`;
      if (body.stream) stream(res, body.model, answer);
      else whole(res, body.model, answer);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    async close() {
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
