#include "quarn/framework/event_join.h"

#include <string>
#include <utility>

namespace framework {

namespace {

const std::string* text_of(const nlohmann::json& doc, const nlohmann::json::json_pointer& at) {
  if (!doc.contains(at)) return nullptr;
  const auto& v = doc.at(at);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

}  // namespace

bool join_into(const EventJoin& rule, nlohmann::json& held, const nlohmann::json& next) {
  const std::string* added = text_of(next, rule.text_at);
  if (added == nullptr || text_of(held, rule.text_at) == nullptr) return false;
  if (!rule.joinable(held) || !rule.joinable(next)) return false;
  // The two are compared with the held text set aside and the next one's in its place, so that
  // neither document is copied.
  auto& slot = held.at(rule.text_at).get_ref<std::string&>();
  std::string mine = std::exchange(slot, *added);
  const bool same = held == next;
  slot = std::move(mine);
  if (same) slot += *added;
  return same;
}

}  // namespace framework
