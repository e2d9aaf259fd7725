// Small records shaped like the protocol and model API records, declared the way their owners do:
// the record reader's unit tests and its fuzz target read the same family.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace fixture {

// Brings a double and a list of narrow integers into the family: an element of bytes must fit 8
// bits, so 255 is the largest accepted and 256 is refused.
struct TopLogprob {
  std::string token;
  double logprob = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
  friend bool operator==(const TopLogprob&, const TopLogprob&) = default;
};

struct Usage {
  std::uint64_t completion_tokens = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t total_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// Two required strings and no optional, which makes it the plainest record to try in array form:
// ["a","b"] puts a in arguments and b in name.
struct Function {
  std::string arguments;
  std::string name;
  friend bool operator==(const Function&, const Function&) = default;
};

// Nests one record in another and is itself a list element, so a fault inside it is found two or
// more levels down.
struct Choice {
  std::uint64_t index = 0;
  Function function;
  std::optional<std::string> finish_reason;
  friend bool operator==(const Choice&, const Choice&) = default;
};

// Four required fields (id, choices, created, model) and two optional ones. An absent or null
// optional reads as nullopt, while a required field that is missing is an error.
struct Completion {
  std::string id;
  std::vector<Choice> choices;
  std::int64_t created = 0;
  std::string model;
  std::optional<std::string> service_tier;
  std::optional<Usage> usage;
  friend bool operator==(const Completion&, const Completion&) = default;
};

// The smallest table, a single optional field, so both {} and {"_meta":null} read as the same
// empty record.
struct ListAgentsRequest {
  std::optional<nlohmann::json> meta;
  friend bool operator==(const ListAgentsRequest&, const ListAgentsRequest&) = default;
};

// models is a plain map instead of an optional: a missing key leaves it empty, but an explicit
// null is refused.
struct SetProxyModelRequest {
  std::optional<nlohmann::json> meta;
  std::string schema;
  std::string url;
  std::optional<std::string> api_key;
  std::map<std::string, std::string> models;
  friend bool operator==(const SetProxyModelRequest&, const SetProxyModelRequest&) = default;
};

// extra collects the members that the table does not name. It needs names to file them under, so
// this record is read from an object only.
struct Detail {
  std::string type;
  std::optional<std::uint64_t> index;
  nlohmann::json extra;
  friend bool operator==(const Detail&, const Detail&) = default;
};

// params holds the value's text as it was written, spacing included, instead of a parsed tree.
struct Envelope {
  std::string method;
  std::optional<base::json::RawJson> params;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// A list of pairs keeps order and repeated names, which a map would lose; ordered_json likewise
// keeps the order of members as written. The two integers have different widths and signs to try
// the range checks.
struct Env {
  std::vector<std::pair<std::string, std::string>> env;
  std::int32_t exit_code = 0;
  std::uint16_t status = 0;
  std::optional<nlohmann::ordered_json> data;
  friend bool operator==(const Env&, const Env&) = default;
};

// Nests itself through a list; the innermost node can leave `kids` out.
struct Node {
  // A vector of the type being defined is allowed here because the standard lets std::vector take
  // an incomplete element type that is completed before its members are used.
  std::vector<Node> kids;
  friend bool operator==(const Node&, const Node&) = default;
};

}  // namespace fixture

// The specialization stands outside namespace fixture because it belongs to a template of
// base::json, and it must be visible before the first read or write of the record.
template <>
struct base::json::RecordTable<fixture::TopLogprob> {
  static constexpr std::string_view name = "TopLogprob";
  static constexpr auto fields = std::make_tuple(field("token", &fixture::TopLogprob::token),
                                                 field("logprob", &fixture::TopLogprob::logprob),
                                                 field("bytes", &fixture::TopLogprob::bytes));
};

template <>
struct base::json::RecordTable<fixture::Usage> {
  // This name is what messages show, as in "expected struct Usage".
  static constexpr std::string_view name = "Usage";
  // The order here is also the order of the array form and of writing: [1,2,3] gives
  // completion_tokens 1, prompt_tokens 2 and total_tokens 3.
  static constexpr auto fields =
      std::make_tuple(field("completion_tokens", &fixture::Usage::completion_tokens),
                      field("prompt_tokens", &fixture::Usage::prompt_tokens),
                      field("total_tokens", &fixture::Usage::total_tokens));
};

template <>
struct base::json::RecordTable<fixture::Function> {
  static constexpr std::string_view name = "Function";
  static constexpr auto fields = std::make_tuple(field("arguments", &fixture::Function::arguments),
                                                 field("name", &fixture::Function::name));
};

template <>
struct base::json::RecordTable<fixture::Choice> {
  static constexpr std::string_view name = "Choice";
  static constexpr auto fields =
      std::make_tuple(field("index", &fixture::Choice::index),
                      field("function", &fixture::Choice::function),
                      field("finish_reason", &fixture::Choice::finish_reason));
};

template <>
struct base::json::RecordTable<fixture::Completion> {
  // When several required fields are missing, the first in this order is named: with only choices
  // and created present, the message names id, not model.
  static constexpr std::string_view name = "Completion";
  static constexpr auto fields =
      std::make_tuple(field("id", &fixture::Completion::id),
                      field("choices", &fixture::Completion::choices),
                      field("created", &fixture::Completion::created),
                      field("model", &fixture::Completion::model),
                      field("service_tier", &fixture::Completion::service_tier),
                      field("usage", &fixture::Completion::usage));
};

template <>
struct base::json::RecordTable<fixture::ListAgentsRequest> {
  static constexpr std::string_view name = "ListAgentsRequest";
  static constexpr auto fields = std::make_tuple(field("_meta", &fixture::ListAgentsRequest::meta));
};

template <>
struct base::json::RecordTable<fixture::SetProxyModelRequest> {
  static constexpr std::string_view name = "SetProxyModelRequest";
  // Array form follows this order, and since the defaulted field stands last, four elements are
  // enough where the table has five. JSON keys may differ from member names, as apiKey does from
  // api_key.
  static constexpr auto fields =
      std::make_tuple(field("_meta", &fixture::SetProxyModelRequest::meta),
                      field("schema", &fixture::SetProxyModelRequest::schema),
                      field("url", &fixture::SetProxyModelRequest::url),
                      field("apiKey", &fixture::SetProxyModelRequest::api_key),
                      defaulted("models", &fixture::SetProxyModelRequest::models));
};

template <>
struct base::json::RecordTable<fixture::Detail> {
  static constexpr std::string_view name = "Detail";
  // rest names no key: it takes whatever token and index do not claim, matching case exactly, so
  // "Type" lands in extra.
  static constexpr auto fields = std::make_tuple(field("type", &fixture::Detail::type),
                                                 field("index", &fixture::Detail::index),
                                                 rest(&fixture::Detail::extra));
};

template <>
struct base::json::RecordTable<fixture::Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::make_tuple(field("method", &fixture::Envelope::method),
                                                 field("params", &fixture::Envelope::params));
};

template <>
struct base::json::RecordTable<fixture::Env> {
  static constexpr std::string_view name = "Env";
  static constexpr auto fields = std::make_tuple(field("env", &fixture::Env::env),
                                                 field("exitCode", &fixture::Env::exit_code),
                                                 field("status", &fixture::Env::status),
                                                 field("data", &fixture::Env::data));
};

template <>
struct base::json::RecordTable<fixture::Node> {
  static constexpr std::string_view name = "Node";
  // Being defaulted, kids may be left out, which lets {} end the nesting with one level instead of
  // two.
  static constexpr auto fields = std::make_tuple(defaulted("kids", &fixture::Node::kids));
};
