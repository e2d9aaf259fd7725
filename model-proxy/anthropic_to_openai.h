// Anthropic Messages request -> OpenAI chat-completions request, for an OpenAI-compatible
// upstream. A pure function of the request: it reads no configuration and cannot fail. Content
// that the OpenAI dialect does not carry becomes a bracketed placeholder text (images, documents)
// or is dropped (redacted thinking, server-tool blocks, Anthropic-only settings).
//
// Message order: the tool messages made from one Anthropic message come before its text, because
// OpenAI-compatible upstreams accept a tool message only right after the assistant message with
// the matching tool calls (and Claude Code sends tool results followed by text in one message).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "model-proxy/anthropic.h"
#include "model-proxy/openai.h"

namespace model_proxy {

CreateChatCompletionParams anthropic_to_openai_request(CreateMessageParams request);

// Bytes in, bytes out: the body of an Anthropic Messages request to the compact JSON text of the
// OpenAI request (members sorted by name), or the read failure.
base::Result<std::string> translate_request_body(std::string_view anthropic_body);

}  // namespace model_proxy
