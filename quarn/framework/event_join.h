// Events that wait for a page together and may go to it as one: a stream of text pieces (an
// agent's answer, thousands of them a second) reaches the page as a few longer pieces, so that the
// page takes in a burst with one update instead of one per piece.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

namespace framework {

// How two consecutive payloads of one event join: both are accepted by `joinable` and equal but
// for the string at `text_at`; the joined payload is the first with the second's text appended.
struct EventJoin {
  nlohmann::json::json_pointer text_at;
  std::function<bool(const nlohmann::json&)> joinable;
};

// Appends `next`'s text to `held` and answers true where the two join under `rule`; otherwise
// answers false and leaves `held` as it was.
bool join_into(const EventJoin& rule, nlohmann::json& held, const nlohmann::json& next);

}  // namespace framework
