/*
 * Reads and writes the routing keys of `_meta`, makes instance ids and builds the layer's errors.
 * The three readers take the same steps: reject an absent or null value, look the key up, check
 * the type, then move the value out. They own their argument, so the pointers the lookup returns
 * stay valid until the reader returns.
 */
#include "acp-ext/meta.h"

#include <sodium.h>

#include "acp/rpc_error.h"

#include <array>
#include <cstdlib>

namespace acp_ext {
namespace {

// The error data is the detail as JSON text, with its quotes and escapes. dump() throws on invalid
// UTF-8, so `detail` must be valid.
base::Error rpc_error(std::int32_t code, std::string_view message, std::string_view detail) {
  return base::Error(code, std::string(message), nlohmann::json(std::string(detail)).dump());
}

base::Error missing_meta() { return internal_error("missing 'meta' field"); }

base::Error invalid_meta(std::string_view key) {
  return internal_error(std::string("invalid 'meta' field, expected ") + std::string(key));
}

// The value under `key` in either accepted shape, or nullptr.
// The reader owns the `_meta` value it was given, so the member can be moved out of it.
nlohmann::json* find_member(nlohmann::json& meta, std::string_view key) {
  if (meta.is_object()) {
    auto it = meta.find(key);
    return it == meta.end() ? nullptr : &*it;
  }
  // The array form carries no key, so `key` plays no part: ["abc"] yields "abc" to either id
  // reader, and only the caller's type check can refuse the element.
  if (meta.is_array() && meta.size() == 1) return &meta[0];
  return nullptr;
}

std::string* find_string(nlohmann::json& meta, std::string_view key) {
  nlohmann::json* value = find_member(meta, key);
  return value != nullptr && value->is_string() ? value->get_ptr<std::string*>() : nullptr;
}

}  // namespace

base::Error internal_error(std::string_view detail) { return acp::internal_error(detail); }
base::Error method_not_found(std::string_view detail) {
  return rpc_error(-32601, "Method not found", detail);
}
base::Error invalid_params(std::string_view detail) { return acp::invalid_params(detail); }

AgentInstanceId new_agent_instance_id() {
  // sodium_init() returns 0 on success, 1 when already initialized and -1 on failure, so >= 0
  // accepts the first two; the static runs it once.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no secure random source: nothing safe to fall back to
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(32, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half goes first: byte 0x3f at i = 1 puts '3' at index 2 and 'f' at index 3.
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return AgentInstanceId(std::move(text));
}

base::Result<MetaAgentId> read_meta_agent_id(std::optional<nlohmann::json> meta) {
  if (!meta || meta->is_null()) return base::fail(missing_meta());
  std::string* value = find_string(*meta, kMetaAgentIdKey);
  if (value == nullptr) return base::fail(invalid_meta(kMetaAgentIdKey));
  return MetaAgentId{AgentId(std::move(*value))};
}

base::Result<MetaAgentInstanceId> read_meta_agent_instance_id(std::optional<nlohmann::json> meta) {
  if (!meta || meta->is_null()) return base::fail(missing_meta());
  std::string* value = find_string(*meta, kMetaAgentInstanceIdKey);
  if (value == nullptr) return base::fail(invalid_meta(kMetaAgentInstanceIdKey));
  return MetaAgentInstanceId{AgentInstanceId(std::move(*value))};
}

base::Result<MetaEnv> read_meta_env(std::optional<nlohmann::json> meta) {
  if (!meta || meta->is_null()) return base::fail(missing_meta());
  nlohmann::json* value = find_member(*meta, kMetaEnvKey);
  // An empty object passes and gives an empty env; a missing key and a value of another type share
  // one error.
  if (value == nullptr || !value->is_object()) return base::fail(invalid_meta(kMetaEnvKey));
  MetaEnv out;
  out.env.reserve(value->size());
  for (auto& [name, v] : value->items()) out.env.emplace(name, std::move(v));
  return out;
}

nlohmann::json meta_with_agent_instance_id(const AgentInstanceId& id) {
  nlohmann::json out = nlohmann::json::object();
  out[std::string(kMetaAgentInstanceIdKey)] = id.str();
  return out;
}

nlohmann::json meta_with_env(MetaEnv env) {
  nlohmann::json vars = nlohmann::json::object();
  // nlohmann::json objects sort their keys, so the unordered map's order does not show in the
  // output.
  for (auto& [name, value] : env.env) vars[name] = std::move(value);
  nlohmann::json out = nlohmann::json::object();
  out[std::string(kMetaEnvKey)] = std::move(vars);
  return out;
}

}  // namespace acp_ext
