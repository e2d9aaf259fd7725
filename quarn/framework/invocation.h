// One call from a page: a command name, its arguments, the window that sent it and a one-shot
// responder. Commands of the program reach the application's command handler; plugin operations
// ("plugin:<plugin>|<operation>") reach their plugin after the permission check.
//
// The responder may be answered from any thread; the first answer wins and later ones are
// dropped. A responder dropped without an answer rejects the call, so a page never waits forever.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/framework/acl.h"

namespace framework {

class App;

class Responder {
 public:
  // Receives the one answer: ok with the reply as JSON text, or not ok with the rejection value
  // as JSON text. Called on the thread that answers.
  using Sink = std::function<void(bool ok, std::string json)>;

  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve_json(std::string json_text);
  void reject_json(std::string json_value_text);
  bool answered() const { return done_.load(); }

 private:
  void answer(bool ok, std::string json);
  std::atomic<bool> done_{false};
  Sink sink_;
};

// The page a call came from: its window and that window's page load (App::page_is_current).
struct PageCaller {
  std::string window_label;
  std::uint64_t page_load = 0;
};

struct Invocation {
  std::string command;
  nlohmann::json body;                               // the argument value (normally an object)
  std::optional<std::vector<std::uint8_t>> bytes;    // set instead when the page sent raw bytes
  std::string window_label;                          // the window whose page sent the call
  std::shared_ptr<App> app;
  std::shared_ptr<Responder> responder;
  Authority::Access access;                          // resolved grants of a plugin call
  std::uint64_t page_load = 0;                       // which page load of the window sent it

  void resolve(const nlohmann::json& value) const;
  void resolve_json_text(std::string text) const { responder->resolve_json(std::move(text)); }
  // Rejects with `message` as a JSON string, unchanged.
  void reject(std::string_view message) const;
  void reject_value(const nlohmann::json& value) const;
};

// JSON text of `value`; invalid UTF-8 is replaced rather than thrown on.
std::string to_json_text(const nlohmann::json& value);

}  // namespace framework
