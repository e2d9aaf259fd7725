// Reading a command's arguments out of a page call.
//
// A handler's parameter types decide how each argument is read, so a command is declared once, by
// its handler and its key names, and can never disagree with what its handler takes:
//
//   std::string                      text                  absent or null: error
//   std::optional<std::string>       optional text         absent or null: none
//   std::vector<std::string>         text list
//   nlohmann::json                   JSON value            absent: error; null is kept
//   std::optional<nlohmann::json>    optional JSON value   absent or null: none
//   std::vector<nlohmann::json>      list of JSON values
//   bool                             flag
//   std::uint16_t                    small count (0 to 65,535)
//   std::optional<std::uint16_t>     optional small count
//   std::optional<std::uint64_t>     optional count
//   a record R / std::optional<R>    read by the strict record reader (content blocks, queries)
//   framework::AppHandle             the application handle: injected, never read from the body
//   framework::Runtime&              the shared runtime: injected, never read from the body
//   framework::PageCaller            the calling page (window and page load): injected
//
// Every read value other than a string or a JSON value goes through the strict reader of
// base/json_record.h, so type and range failures carry that reader's standard texts.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "quarn/framework/app.h"
#include "quarn/framework/invocation.h"
#include "quarn/framework/runtime.h"

namespace commands {

enum class ArgKind : std::uint8_t {
  text,
  optional_text,
  text_list,
  json_value,
  optional_json_value,
  json_list,
  flag,
  small_count,
  optional_small_count,
  optional_count,
  record,
  optional_record,
  app_handle,
  runtime,
  caller,
};

// Whether the kind takes its value from the call's body.
constexpr bool reads_key(ArgKind kind) {
  return kind != ArgKind::app_handle && kind != ArgKind::runtime && kind != ArgKind::caller;
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The kind of a handler parameter of type P (references and const stripped, except Runtime&).
template <class P>
constexpr ArgKind kind_of() {
  using T = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<T, framework::AppHandle>) return ArgKind::app_handle;
  else if constexpr (std::is_same_v<T, framework::Runtime>) return ArgKind::runtime;
  else if constexpr (std::is_same_v<T, framework::PageCaller>) return ArgKind::caller;
  else if constexpr (std::is_same_v<T, std::string>) return ArgKind::text;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return ArgKind::optional_text;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return ArgKind::text_list;
  else if constexpr (std::is_same_v<T, nlohmann::json>) return ArgKind::json_value;
  else if constexpr (std::is_same_v<T, std::optional<nlohmann::json>>) return ArgKind::optional_json_value;
  else if constexpr (std::is_same_v<T, std::vector<nlohmann::json>>) return ArgKind::json_list;
  else if constexpr (std::is_same_v<T, bool>) return ArgKind::flag;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return ArgKind::small_count;
  else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) return ArgKind::optional_small_count;
  else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) return ArgKind::optional_count;
  else if constexpr (detail::IsOptional<T>::value) return ArgKind::optional_record;
  else return ArgKind::record;
}

// What a handler receives for a parameter of type P: the value itself, or a pointer to the
// injected runtime (references cannot sit in the tuple of extracted arguments).
template <class P>
using Stored = std::conditional_t<kind_of<P>() == ArgKind::runtime, framework::Runtime*, std::remove_cvref_t<P>>;

// "invalid args `<key>` for command `<command>`: <detail>", the rejection of a bad argument.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// The value of `key` in the call's body, or the failure detail: a bytes payload, or a required key
// that is absent. Null (no value) when an optional key is absent.
base::Result<nlohmann::json*> locate(framework::Invocation& call, std::string_view command, std::string_view key,
                                     bool optional);

// The reader's "... at line L column C" without its position.
std::string strip_position(std::string message);

// Reads `value` as T with the strict reader: the reader's message, without a position (the value
// came out of an already parsed body, so a line and column would point nowhere).
template <class T>
base::Result<T> read_as(const nlohmann::json& value) {
  const std::string text = framework::to_json_text(value);
  base::json::Reader reader(text);
  T out{};
  if (auto s = base::json::read_value(reader, out); !s) return base::fail(strip_position(std::move(s.error().message)));
  return out;
}

// Extracts the parameter of type P under `key` (ignored for injected kinds). The failure is the
// detail of the invalid-args rejection.
template <class P>
base::Result<Stored<P>> extract(framework::Invocation& call, std::string_view command, std::string_view key) {
  using T = std::remove_cvref_t<P>;
  constexpr ArgKind kind = kind_of<P>();
  if constexpr (kind == ArgKind::app_handle) {
    return call.app;
  } else if constexpr (kind == ArgKind::runtime) {
    if (!call.app) return base::fail("no application runtime");
    return &call.app->runtime();
  } else if constexpr (kind == ArgKind::caller) {
    return framework::PageCaller{call.window_label, call.page_load};
  } else {
    constexpr bool optional = detail::IsOptional<T>::value;
    auto located = locate(call, command, key, optional);
    if (!located) return base::fail(std::move(located.error()));
    nlohmann::json* value = *located;
    if constexpr (optional) {
      if (value == nullptr || value->is_null()) return T{};
    }
    // Strings and JSON values are moved out of the body: a file's content is read once, not
    // copied and parsed again.
    if constexpr (kind == ArgKind::json_value || kind == ArgKind::optional_json_value) {
      return T(std::move(*value));
    } else if constexpr (kind == ArgKind::text || kind == ArgKind::optional_text) {
      if (value->is_string()) return T(std::move(value->get_ref<std::string&>()));
      return read_as<T>(*value);
    } else if constexpr (kind == ArgKind::json_list) {
      if (!value->is_array()) return read_as<T>(*value);
      T out;
      out.reserve(value->size());
      for (auto& element : *value) out.push_back(std::move(element));
      return out;
    } else {
      return read_as<T>(*value);
    }
  }
}

}  // namespace commands
