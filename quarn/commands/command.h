// One row of the command table: a command's name, whether it runs inline or as a task, its
// parameters in reading order, and the adapter that reads them, runs the handler and answers.
//
// A row is made from the handler itself:
//
//   sync_command<&workspace::read_file_as_base64>("read_file_as_base64", "filePath")
//   async_command<&workspace::write_file>("write_file", "filePath", "content")
//
// The key names are given for the parameters that are read from the body, in the handler's
// parameter order; injected parameters (application handle, runtime) take no key. A sync handler
// returns its value (or base::Result of it); an async handler is a coroutine returning
// boost::asio::awaitable of the same. The value is answered in its JSON form as written by
// base/json_record.h (nothing and an empty optional as null); an error's message is the rejection.
//
// This header pulls in Asio's coroutine support; only the command table includes it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/core.h>

#include <array>
#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quarn/commands/arguments.h"
#include "quarn/commands/content_blocks.h"

namespace commands {

enum class Mode : std::uint8_t { sync, async };

struct Param {
  std::string_view key;  // empty for injected kinds
  ArgKind kind = ArgKind::text;
};

inline constexpr std::size_t kMaxParams = 8;

struct Command {
  std::string_view name;
  Mode mode = Mode::sync;
  std::array<Param, kMaxParams> params{};  // the handler's parameters, in order
  std::size_t param_count = 0;
  // Sync: answers the call before it returns. Async: moves the call into a task on the shared
  // runtime, which answers it later.
  void (*run)(const Command&, framework::Invocation&&) = nullptr;
};

namespace detail {

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};

template <class T>
struct Awaited {
  static constexpr bool is_awaitable = false;
};
template <class T>
struct Awaited<boost::asio::awaitable<T>> {
  static constexpr bool is_awaitable = true;
  using type = T;
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, base::Error>> : std::true_type {};

template <class T>
std::string reply_text(const T& value) {
  std::string out;
  base::json::write_value(value, out);
  return out;
}

// Resolves with the value's JSON form or rejects with the error's message, unchanged.
template <class R>
void answer(framework::Invocation& call, R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (IsResult<T>::value) {
    if (!result) {
      call.reject(result.error().message);
    } else if constexpr (std::is_void_v<typename T::value_type>) {
      call.resolve_json_text("null");
    } else {
      call.resolve_json_text(reply_text(*result));
    }
  } else {
    call.resolve_json_text(reply_text(result));
  }
}

template <class P>
decltype(auto) pass(Stored<P>& stored) {
  if constexpr (kind_of<P>() == ArgKind::runtime) {
    return *stored;
  } else {
    return std::move(stored);
  }
}

// Reads every parameter in order; the first failure rejects the call and stops the reading.
template <class... A>
std::optional<std::tuple<Stored<A>...>> extract_all(const Command& command, framework::Invocation& call) {
  std::tuple<std::optional<Stored<A>>...> slots;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      const std::string_view key = command.params[I].key;
      auto value = extract<A>(call, command.name, key);
      if (!value) {
        call.reject(invalid_args(key, command.name, value.error().message));
        return false;
      }
      if constexpr (std::is_same_v<std::remove_cvref_t<A>, std::vector<nlohmann::json>>) {
        if (command.params[I].kind == ArgKind::content_blocks) {
          if (auto checked = check_content_blocks(*value); !checked) {
            call.reject(invalid_args(key, command.name, checked.error().message));
            return false;
          }
        }
      }
      std::get<I>(slots).emplace(std::move(*value));
      return true;
    }() && ...);
  }(std::index_sequence_for<A...>{});
  if (!ok) return std::nullopt;
  return std::apply([](auto&... slot) { return std::tuple<Stored<A>...>(std::move(*slot)...); }, slots);
}

template <auto Handler, class... A>
void run_sync(const Command& command, framework::Invocation&& incoming, std::tuple<A...>*) {
  framework::Invocation call = std::move(incoming);
  auto args = extract_all<A...>(command, call);
  if (!args) return;
  try {
    if constexpr (std::is_void_v<typename Signature<decltype(Handler)>::result>) {
      std::apply([](auto&... v) { Handler(pass<A>(v)...); }, *args);
      call.resolve_json_text("null");
    } else {
      answer(call, std::apply([](auto&... v) { return Handler(pass<A>(v)...); }, *args));
    }
  } catch (const std::exception& e) {
    call.reject(e.what());
  }
}

template <auto Handler, class... A>
boost::asio::awaitable<void> task(const Command& command, framework::Invocation call, std::tuple<A...>*) {
  auto args = extract_all<A...>(command, call);
  if (!args) co_return;
  try {
    auto result = co_await std::apply([](auto&... v) { return Handler(pass<A>(v)...); }, *args);
    answer(call, std::move(result));
  } catch (const std::exception& e) {
    call.reject(e.what());
  }
}

template <auto Handler>
void run_async(const Command& command, framework::Invocation&& call) {
  using Args = typename Signature<decltype(Handler)>::args;
  if (!call.app) {
    call.reject(fmt::format("command {} has no application runtime", command.name));
    return;
  }
  boost::asio::io_context& io = call.app->runtime().io();
  // Nobody awaits or cancels the task; it owns the call until it has answered.
  boost::asio::co_spawn(io, task<Handler>(command, std::move(call), static_cast<Args*>(nullptr)),
                        boost::asio::detached);
}

template <auto Handler>
void run_sync_entry(const Command& command, framework::Invocation&& call) {
  using Args = typename Signature<decltype(Handler)>::args;
  run_sync<Handler>(command, std::move(call), static_cast<Args*>(nullptr));
}

// A key as a row gives it: plain, or marking its list of JSON values as content blocks.
struct KeySpec {
  std::string_view key;
  bool content_blocks = false;
};
constexpr KeySpec key_spec(std::string_view key) { return KeySpec{key, false}; }
constexpr KeySpec key_spec(ContentBlocksKey key) { return KeySpec{key.key, true}; }

template <auto Handler, class... Keys>
constexpr Command make_command(std::string_view name, Mode mode, Keys... keys) {
  using Sig = Signature<decltype(Handler)>;
  constexpr std::size_t n = std::tuple_size_v<typename Sig::args>;
  static_assert(n <= kMaxParams, "raise kMaxParams");
  Command c{};
  c.name = name;
  c.mode = mode;
  c.param_count = n;
  const std::array<KeySpec, sizeof...(Keys)> given{key_spec(keys)...};
  std::size_t next = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       constexpr ArgKind kind = kind_of<std::tuple_element_t<I, typename Sig::args>>();
       c.params[I].kind = kind;
       if constexpr (reads_key(kind)) {
         const KeySpec& spec = given[next++];
         c.params[I].key = spec.key;
         if (spec.content_blocks) {
           // Thrown while the constant table is made: a compile error.
           if (kind != ArgKind::json_list) throw "content blocks are read into a list of JSON values";
           c.params[I].kind = ArgKind::content_blocks;
         }
       }
     }()),
     ...);
  }(std::make_index_sequence<n>{});
  return c;
}

template <class Args>
constexpr std::size_t keyed_count = 0;
template <class... A>
constexpr std::size_t keyed_count<std::tuple<A...>> = (std::size_t{0} + ... + (reads_key(kind_of<A>()) ? 1 : 0));

}  // namespace detail

template <auto Handler, class... Keys>
constexpr Command sync_command(std::string_view name, Keys... keys) {
  using Sig = detail::Signature<decltype(Handler)>;
  static_assert(!detail::Awaited<typename Sig::result>::is_awaitable, "a sync handler returns its value");
  static_assert(sizeof...(Keys) == detail::keyed_count<typename Sig::args>, "one key per parameter read");
  Command c = detail::make_command<Handler>(name, Mode::sync, keys...);
  c.run = &detail::run_sync_entry<Handler>;
  return c;
}

template <auto Handler, class... Keys>
constexpr Command async_command(std::string_view name, Keys... keys) {
  using Sig = detail::Signature<decltype(Handler)>;
  static_assert(detail::Awaited<typename Sig::result>::is_awaitable, "an async handler is a coroutine");
  static_assert(sizeof...(Keys) == detail::keyed_count<typename Sig::args>, "one key per parameter read");
  Command c = detail::make_command<Handler>(name, Mode::async, keys...);
  c.run = &detail::run_async<Handler>;
  return c;
}

}  // namespace commands
