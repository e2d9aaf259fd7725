/*
 * Carries the answer to a page's call back through a one-shot responder and reads string arguments
 * from the call's body. The Invocation methods turn values into JSON text and hand it to the
 * Responder, where every answer, including the destructor's, goes through answer().
 */
#include "quarn/framework/invocation.h"

#include <fmt/core.h>

#include "quarn/framework/plugin.h"

namespace framework {

std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs on whichever thread drops the last reference, so the sink may be called there.
Responder::~Responder() {
  if (!done_.load()) answer(false, to_json_text("the command ended without an answer"));
}

void Responder::answer(bool ok, std::string json) {
  // The atomic exchange lets exactly one of several racing answers through; answered() can already
  // be true while the sink is still running.
  if (done_.exchange(true)) return;
  if (sink_) sink_(ok, std::move(json));
}

void Responder::resolve_json(std::string json_text) { answer(true, std::move(json_text)); }
void Responder::reject_json(std::string json_value_text) { answer(false, std::move(json_value_text)); }

void Invocation::resolve(const nlohmann::json& value) const { responder->resolve_json(to_json_text(value)); }
void Invocation::reject(std::string_view message) const {
  responder->reject_json(to_json_text(nlohmann::json(std::string(message))));
}
void Invocation::reject_value(const nlohmann::json& value) const { responder->reject_json(to_json_text(value)); }

base::Result<std::string> arg_string(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return base::fail(fmt::format("missing required key {}", key));
  const auto it = body.find(key);
  // A null value counts as missing; a value of another type gets its own error.
  if (it == body.end() || it->is_null()) return base::fail(fmt::format("missing required key {}", key));
  if (!it->is_string()) return base::fail(fmt::format("invalid type for key {}: expected a string", key));
  return it->get<std::string>();
}

// A value of the wrong type reads as absent here, with no error.
std::optional<std::string> arg_optional_string(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace framework
