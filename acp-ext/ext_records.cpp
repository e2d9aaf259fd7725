/*
 * Reads the instance id that quarn/destroy_instance carries straight in its params, builds the
 * fixed acknowledgement text and converts AgentKind to and from its wire names. The two
 * conversions share one pair of constants, so reading and writing agree.
 */
#include "acp-ext/ext_records.h"

namespace acp_ext {
namespace {

// quarn/destroy_instance names its instance in `params` itself, under the `_meta` key's name.
struct DestroyInstanceParams {
  std::string agent_instance_id;
};

}  // namespace
}  // namespace acp_ext

// Must stand before the read_record call that uses it, and a specialization of a base::json
// template cannot be declared inside acp_ext, hence the break in the namespace.
template <>
struct base::json::RecordTable<acp_ext::DestroyInstanceParams> {
  static constexpr std::string_view name = "MetaAgentInstanceId";
  static constexpr auto fields =
      std::make_tuple(base::json::field("quarn/agentInstanceId", &acp_ext::DestroyInstanceParams::agent_instance_id));
};

namespace acp_ext {

base::Result<MetaAgentInstanceId> read_destroy_instance_params(std::string_view params) {
  auto read = base::json::read_record<DestroyInstanceParams>(params);
  if (!read) return std::unexpected(std::move(read.error()));
  return MetaAgentInstanceId{AgentInstanceId(std::move(read->agent_instance_id))};
}

std::string ok_response_text() {
  nlohmann::json ok = nlohmann::json::object();
  ok["ok"] = true;
  ok["_meta"] = nullptr;
  return ok.dump();  // generic objects: keys in byte order, so "_meta" comes first
}

}  // namespace acp_ext

namespace {
constexpr std::string_view kNodePackage = "node_package_agent";
constexpr std::string_view kCustom = "custom_agent";
}  // namespace

// The match is exact, case included, and `out` keeps its old value on failure.
base::Status base::json::Codec<acp_ext::AgentKind>::read(Reader& r, acp_ext::AgentKind& out) {
  std::string text;
  if (auto s = r.read_string(text); !s) return s;
  if (text == kNodePackage) out = acp_ext::AgentKind::NodePackageAgent;
  else if (text == kCustom) out = acp_ext::AgentKind::CustomAgent;
  else return std::unexpected(r.error("unknown variant `" + text + "`, expected `node_package_agent` or `custom_agent`"));
  return {};
}

// Any kind other than NodePackageAgent goes out as custom_agent, so a new enumerator would compile
// but needs its own case here.
void base::json::Codec<acp_ext::AgentKind>::write(acp_ext::AgentKind kind, std::string& out) {
  write_string(kind == acp_ext::AgentKind::NodePackageAgent ? kNodePackage : kCustom, out);
}
