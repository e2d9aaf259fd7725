// The strict record reader on any text: as each record of the unit tests' family (every field kind:
// strings, integers of each width, doubles, lists, optionals, nested and self-nesting records, trees,
// raw texts, maps, pairs, defaulted and rest fields), and as one value through the bare scanner.
// Whatever it reads, the writer must write, and the written text must read back to the same record;
// a tree it reads is written exactly as nlohmann's dump writes it.
// As a session notification, the update kept as text reads, refuses and writes as its tree form.
// Skipping and checking a value take and refuse what a tree read takes and refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acp/records_client.h"
#include "base/json_record.h"
#include "base/tests/json_record_fixtures.h"

namespace {

// The session notification with its update read as a tree.
struct TreeNotification {
  std::string session_id;
  nlohmann::json update;
  std::optional<nlohmann::json> meta;
  nlohmann::json extra;
};

}  // namespace

template <>
struct base::json::RecordTable<TreeNotification> {
  static constexpr std::string_view name = "SessionNotification";
  static constexpr auto fields = std::make_tuple(
      field("sessionId", &TreeNotification::session_id), field("update", &TreeNotification::update),
      field("_meta", &TreeNotification::meta), rest(&TreeNotification::extra));
};

namespace {

std::string kind_of(const nlohmann::json& update) {
  if (!update.is_object()) return {};
  const auto it = update.find("sessionUpdate");
  return it != update.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void update_as_its_tree(std::string_view text) {
  auto kept = base::json::read_record<acp::SessionNotification>(text);
  auto tree = base::json::read_record<TreeNotification>(text);
  if (kept.has_value() != tree.has_value()) std::abort();
  if (!kept) {
    if (kept.error().message != tree.error().message) std::abort();
    return;
  }
  if (kept->update.tree() != tree->update || kept->update.kind() != kind_of(tree->update)) std::abort();
  if (kept->update.content() != kept->update.member("content")) std::abort();
  const std::string written = base::json::write_record(*kept);
  if (nlohmann::json::parse(written) != nlohmann::json::parse(base::json::write_record(*tree))) std::abort();
  auto again = base::json::read_record<acp::SessionNotification>(written);
  if (!again || !(again->update == kept->update)) std::abort();
}

template <class R>
void read_write_read(std::string_view text) {
  auto first = base::json::read_record<R>(text);
  if (!first) {
    if (first.error().message.empty()) std::abort();  // every refusal says why
    return;
  }
  const std::string written = base::json::write_record(*first);
  auto again = base::json::read_record<R>(written);
  if (!again) std::abort();         // the writer wrote what the reader refuses
  if (!(*again == *first)) std::abort();  // or something else than what was read
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_write_read<fixture::Completion>(text);
  read_write_read<fixture::TopLogprob>(text);
  read_write_read<fixture::ListAgentsRequest>(text);
  read_write_read<fixture::SetProxyModelRequest>(text);
  read_write_read<fixture::Detail>(text);
  read_write_read<fixture::Envelope>(text);
  read_write_read<fixture::Env>(text);
  read_write_read<fixture::Node>(text);
  update_as_its_tree(text);

  {
    // A tree is written byte for byte as nlohmann's compact dump writes it.
    base::json::Reader t(text);
    nlohmann::json tree;
    if (t.read_json(tree) && t.finish()) {
      std::string written;
      base::json::write_json(tree, written);
      if (written != tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) std::abort();
    }
    base::json::Reader o(text);
    nlohmann::ordered_json ordered;
    if (o.read_json(ordered) && o.finish()) {
      std::string written;
      base::json::write_json(ordered, written);
      if (written != ordered.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) std::abort();
    }
  }

  {
    // Skipping and checking agree with a tree read: what it reads they pass over to the same end;
    // what it refuses a check refuses with the same error, and a skip refuses too unless only the
    // nesting or a number's range was at fault, which a skip does not look at.
    base::json::Reader t(text);
    nlohmann::json tree;
    const auto by_tree = t.read_json(tree);
    base::json::Reader s(text);
    const auto passed = s.skip_value();
    base::json::Reader c(text);
    const auto checked = c.check_json();
    if (checked.has_value() != by_tree.has_value()) std::abort();
    if (by_tree) {
      if (!passed || s.offset() != t.offset() || c.offset() != t.offset()) std::abort();
    } else {
      if (checked.error().message != by_tree.error().message) std::abort();
      const std::string& why = by_tree.error().message;
      if (passed && !why.starts_with("number out of range") && !why.starts_with("recursion limit exceeded")) std::abort();
    }
  }

  base::json::Reader r(text);
  auto skipped = r.skip_value();
  if (skipped && r.finish()) {
    // A whole value: the scanner's text of it is the input without its surrounding whitespace.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || skipped->data() != text.data() + first) std::abort();
  }
  return 0;
}
