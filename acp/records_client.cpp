#include "acp/records_client.h"

#include <string_view>

#include "base/json_scanner.h"
#include "base/json_writer.h"

namespace acp {

namespace {
constexpr std::string_view kKindKey = "sessionUpdate";
constexpr std::string_view kContentKey = "content";

// One value passed over: checked as a tree read would check it, or only skipped. A string, the
// common member, is scanned right here: checking and skipping one both come to that.
base::Status pass_value(base::json::Reader& r, bool check) {
  if (r.peek() == '"') {
    std::string scratch;
    auto scanned = r.scan_string(scratch);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return {};
  }
  if (check) return r.check_json();
  auto skipped = r.skip_value();
  if (!skipped) return std::unexpected(std::move(skipped.error()));
  return {};
}
}  // namespace

SessionUpdate::SessionUpdate(const Json& tree) {
  text_.clear();
  base::json::write_json(tree, text_);
  base::json::Reader r(text_);
  // What the writer wrote reads; its values are only passed over (a tree built in code may nest
  // deeper than a reading allows).
  (void)r.peek();
  (void)find_members(r, 0, false);
}

std::optional<std::string_view> SessionUpdate::member(std::string_view key) const {
  return base::json::find_member(text_, key);
}

Json SessionUpdate::tree() const {
  Json out;
  base::json::Reader r(text_);
  // The text read once already, within the nesting budget; only one written from a tree built
  // deeper than that is left to the library's reader.
  if (!r.read_json(out)) out = Json::parse(text_);
  return out;
}

base::Status SessionUpdate::read(base::json::Reader& r, SessionUpdate& out) {
  (void)r.peek();
  const std::size_t start = r.offset();
  if (auto s = out.find_members(r, start, true); !s) return s;
  out.text_.assign(r.text().substr(start, r.offset() - start));
  return {};
}

base::Status SessionUpdate::find_content_members(base::json::Reader& r, std::size_t start, bool check) {
  // As a value check walks an object (the same steps and errors), noting "type" and "text".
  if (auto s = r.begin_object("any value"); !s) return s;
  bool first = true;
  std::string_view key;
  std::string scratch;
  for (;;) {
    auto more = r.next_key(first, key, scratch);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    Span* noted = key == "type" ? &content_type_ : key == "text" ? &content_text_ : nullptr;
    if (auto s = r.expect_colon(); !s) return s;
    (void)r.peek();
    const std::size_t at = r.offset();
    if (auto s = pass_value(r, check); !s) return s;
    if (noted != nullptr) *noted = {static_cast<std::uint32_t>(at - start), static_cast<std::uint32_t>(r.offset() - at)};
  }
  r.end_object();
  return {};
}

std::optional<std::string> SessionUpdate::text_content() const {
  if (content_type_.size == 0 || content_text_.size == 0) return std::nullopt;
  const std::string_view type = std::string_view(text_).substr(content_type_.at, content_type_.size);
  if (type != "\"text\"" && base::json::string_value(type) != "text") return std::nullopt;
  const std::string_view text = std::string_view(text_).substr(content_text_.at, content_text_.size);
  // A string without escapes is its text between the quotation marks.
  if (text.size() >= 2 && text.front() == '"' && text.find('\\') == std::string_view::npos) {
    return std::string(text.substr(1, text.size() - 2));
  }
  return base::json::string_value(text);
}

base::Status SessionUpdate::find_members(base::json::Reader& r, std::size_t start, bool check) {
  kind_in_text_ = false;
  kind_.clear();
  has_content_ = false;
  content_type_ = {};
  content_text_ = {};
  const auto value = [&] { return pass_value(r, check); };
  if (r.peek() != '{') return value();
  // An object is walked member by member, as a tree read walks it, noting the kind and the
  // content on the way; the values stay in the text.
  if (auto s = r.begin_object("any value"); !s) return s;
  const std::string_view text = r.text();
  bool first = true;
  std::string_view key;
  std::string scratch;
  for (;;) {
    auto more = r.next_key(first, key, scratch);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const bool is_kind = key == kKindKey;
    const bool is_content = key == kContentKey;
    if (auto s = r.expect_colon(); !s) return s;
    if (is_kind && r.peek() == '"') {
      auto kind = r.scan_string(scratch);
      if (!kind) return std::unexpected(std::move(kind.error()));
      if (kind->data() >= text.data() && kind->data() < text.data() + text.size()) {
        kind_in_text_ = true;
        kind_at_ = static_cast<std::uint32_t>(kind->data() - text.data() - start);
        kind_size_ = static_cast<std::uint32_t>(kind->size());
      } else {
        kind_in_text_ = false;
        kind_.assign(*kind);
      }
      continue;
    }
    if (is_kind) {
      // A later member that is not a string leaves no kind, as in a tree.
      kind_in_text_ = false;
      kind_.clear();
    }
    (void)r.peek();
    const std::size_t at = r.offset();
    if (is_content) {
      // The later of repeated members counts, as in a tree.
      content_type_ = {};
      content_text_ = {};
      if (r.peek() == '{') {
        if (auto s = find_content_members(r, start, check); !s) return s;
      } else if (auto s = value(); !s) {
        return s;
      }
      has_content_ = true;
      content_at_ = static_cast<std::uint32_t>(at - start);
      content_size_ = static_cast<std::uint32_t>(r.offset() - at);
      continue;
    }
    if (auto s = value(); !s) return s;
  }
  r.end_object();
  return {};
}

}  // namespace acp
