// Agent ids and agent instance ids travel through every layer of the sidecar: maps, log lines,
// `_meta` objects and notifications. They are immutable for their whole life, so a copy shares one
// reference-counted buffer instead of duplicating the text. Formatting writes the bare text.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace acp_ext {

template <class Tag>
class SharedId {
 public:
  SharedId() : text_(empty()) {}
  explicit SharedId(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  explicit SharedId(std::string_view text) : SharedId(std::string(text)) {}
  explicit SharedId(const char* text) : SharedId(std::string(text)) {}

  const std::string& str() const { return *text_; }
  std::string_view view() const { return *text_; }
  bool empty_text() const { return text_->empty(); }

  friend bool operator==(const SharedId& a, const SharedId& b) {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }
  friend bool operator==(const SharedId& a, std::string_view b) { return *a.text_ == b; }
  friend auto operator<=>(const SharedId& a, const SharedId& b) { return *a.text_ <=> *b.text_; }

 private:
  static const std::shared_ptr<const std::string>& empty() {
    static const auto e = std::make_shared<const std::string>();
    return e;
  }
  std::shared_ptr<const std::string> text_;
};

struct AgentIdTag {};
struct AgentInstanceIdTag {};

// The registered name of an installable agent ("claude-code", "codex", ...).
using AgentId = SharedId<AgentIdTag>;
// Names one running agent process; ids the sidecar makes are 32 lower-case hex digits.
using AgentInstanceId = SharedId<AgentInstanceIdTag>;

}  // namespace acp_ext

template <class Tag>
struct std::hash<acp_ext::SharedId<Tag>> {
  std::size_t operator()(const acp_ext::SharedId<Tag>& id) const noexcept {
    return std::hash<std::string_view>{}(id.view());
  }
};

template <class Tag>
struct fmt::formatter<acp_ext::SharedId<Tag>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const acp_ext::SharedId<Tag>& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.view(), ctx);
  }
};
