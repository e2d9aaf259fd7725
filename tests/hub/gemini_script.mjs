// A scripted Gemini API server on loopback for the Gemini CLI peer tests, which the agent reaches
// through GOOGLE_GEMINI_BASE_URL. Every POST to /<version>/models/<model>:generateContent or
// :streamGenerateContent is answered with the text that the test's `reply(body)` gives (streamed
// word by word as server-sent events when asked to stream); :countTokens answers a small count. The agent's own calls for JSON of a schema (its model router)
// get the simplest value of that schema.
// It records every generate request body it got (`requests`). Nothing else is served (404).
import http from "node:http";

function candidate(text) {
  return {
    candidates: [{ content: { role: "model", parts: [{ text }] }, index: 0 }],
    modelVersion: "gemini-scripted",
  };
}

// The simplest value of a JSON schema (its required properties only).
function sample(schema) {
  const type = String(schema?.type ?? "object").toLowerCase();
  if (type === "object") {
    return Object.fromEntries((schema?.required ?? []).map((key) => [key, sample(schema.properties?.[key])]));
  }
  if (type === "array") return [];
  if (type === "integer" || type === "number") return 1;
  if (type === "boolean") return false;
  return schema?.enum?.[0] ?? "scripted";
}

const usage = { promptTokenCount: 12, candidatesTokenCount: 8, totalTokenCount: 20 };

// The texts of the last user turn of a generate request that is not a function response.
export function lastUserText(body) {
  const turns = (body.contents ?? []).filter((c) => c.role === "user" && !(c.parts ?? []).some((p) => p.functionResponse));
  const last = turns[turns.length - 1];
  return (last?.parts ?? []).map((p) => p.text ?? "").join("");
}

// Every user text of a generate request, in order.
export function userTexts(body) {
  return (body.contents ?? []).filter((c) => c.role === "user").flatMap((c) => (c.parts ?? []).map((p) => p.text ?? ""));
}

export async function startGeminiScript(reply) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let raw = "";
    req.on("data", (chunk) => (raw += chunk));
    req.on("end", () => {
      const match = /\/models\/([^:/?]+):(generateContent|streamGenerateContent|countTokens)/.exec(req.url ?? "");
      if (req.method !== "POST" || !match) {
        res.writeHead(404, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: { code: 404, message: "not scripted", status: "NOT_FOUND" } }));
        return;
      }
      let body = {};
      try {
        body = JSON.parse(raw || "{}");
      } catch {
        // an empty body answers like any other
      }
      if (match[2] === "countTokens") {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ totalTokens: 12 }));
        return;
      }
      requests.push(body);
      const config = body.generationConfig ?? {};
      const schema = config.responseJsonSchema ?? config.responseSchema;
      // The agent's own side calls (its model router) ask for JSON of a schema: a plain value of it.
      const text = config.responseMimeType === "application/json" ? JSON.stringify(sample(schema)) : reply(body) ?? "Scripted answer.";
      if (match[2] === "generateContent") {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ ...candidate(text), usageMetadata: usage }));
        return;
      }
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      const pieces = text.match(/\S+\s*/g) ?? [text];
      pieces.forEach((piece, i) => {
        const chunk = candidate(piece);
        if (i === pieces.length - 1) {
          chunk.candidates[0].finishReason = "STOP";
          chunk.usageMetadata = usage;
        }
        res.write(`data: ${JSON.stringify(chunk)}\n\n`);
      });
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// What the Gemini CLI needs to talk to the scripted endpoint with a dummy key and nothing else.
export function geminiEnv(modelUrl) {
  return {
    GEMINI_API_KEY: "gemini-test-dummy",
    GOOGLE_GEMINI_BASE_URL: modelUrl,
    NO_PROXY: "127.0.0.1,localhost",
  };
}
