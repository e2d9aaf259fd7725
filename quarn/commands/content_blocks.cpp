/*
 * Checks that a list of JSON values has the shape of content blocks before a handler receives it.
 * Each block is sorted by its "type" member and read into a matching record, whose RecordTable
 * names the JSON members; the record is then dropped, since only success or the error counts. The
 * handler still gets the original JSON, including members that no record here mentions.
 * extract_all runs the check for parameters marked as content blocks and puts the error's message
 * into the rejection.
 */
#include "quarn/commands/content_blocks.h"

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "quarn/commands/arguments.h"

namespace commands {
namespace {

// The required members of each kind; what else a block holds is not looked at here.
struct TextBlock {
  std::string text;
};
struct MediaBlock {  // image and audio
  std::string data;
  std::string mime_type;
  std::optional<std::string> uri;
};
struct ResourceLinkBlock {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
};
// Held as raw JSON because the resource has no tag to choose a shape by; check_block tries the
// shapes afterwards.
struct EmbeddedResourceBlock {
  nlohmann::json resource;
};
struct TextResource {
  std::string uri;
  std::string text;
  std::optional<std::string> mime_type;
};
struct BlobResource {
  std::string uri;
  std::string blob;
  std::optional<std::string> mime_type;
};

}  // namespace
}  // namespace commands

// These specialisations sit between two openings of namespace commands because a specialisation of
// a base::json template cannot be declared inside commands. They also have to come before the
// read_as calls below that use them.
template <>
struct base::json::RecordTable<commands::TextBlock> {
  static constexpr std::string_view name = "TextContent";
  static constexpr auto fields = std::make_tuple(base::json::field("text", &commands::TextBlock::text));
};
template <>
struct base::json::RecordTable<commands::MediaBlock> {
  static constexpr std::string_view name = "MediaContent";
  static constexpr auto fields = std::make_tuple(base::json::field("data", &commands::MediaBlock::data),
                                                 base::json::field("mimeType", &commands::MediaBlock::mime_type),
                                                 base::json::field("uri", &commands::MediaBlock::uri));
};
// The keys are the JSON spelling, so mime_type is read from "mimeType". A new member needs both a
// struct field and an entry here.
template <>
struct base::json::RecordTable<commands::ResourceLinkBlock> {
  static constexpr std::string_view name = "ResourceLink";
  static constexpr auto fields = std::make_tuple(
      base::json::field("uri", &commands::ResourceLinkBlock::uri),
      base::json::field("name", &commands::ResourceLinkBlock::name),
      base::json::field("title", &commands::ResourceLinkBlock::title),
      base::json::field("description", &commands::ResourceLinkBlock::description),
      base::json::field("mimeType", &commands::ResourceLinkBlock::mime_type),
      base::json::field("size", &commands::ResourceLinkBlock::size));
};
template <>
struct base::json::RecordTable<commands::EmbeddedResourceBlock> {
  static constexpr std::string_view name = "EmbeddedResource";
  static constexpr auto fields =
      std::make_tuple(base::json::field("resource", &commands::EmbeddedResourceBlock::resource));
};
template <>
struct base::json::RecordTable<commands::TextResource> {
  static constexpr std::string_view name = "TextResourceContents";
  static constexpr auto fields = std::make_tuple(base::json::field("uri", &commands::TextResource::uri),
                                                 base::json::field("text", &commands::TextResource::text),
                                                 base::json::field("mimeType", &commands::TextResource::mime_type));
};
template <>
struct base::json::RecordTable<commands::BlobResource> {
  static constexpr std::string_view name = "BlobResourceContents";
  static constexpr auto fields = std::make_tuple(base::json::field("uri", &commands::BlobResource::uri),
                                                 base::json::field("blob", &commands::BlobResource::blob),
                                                 base::json::field("mimeType", &commands::BlobResource::mime_type));
};

namespace commands {
namespace {

// A value as the reader's texts name what they found instead of what they expected.
std::string found(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    // The parser stores non-negative integers as unsigned and negative ones as signed. Reading
    // each by its own type keeps values above the signed 64-bit maximum intact.
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    // dump adds the quotes and escapes. Its default handler throws on invalid UTF-8, so the
    // replacing one is passed to keep building an error text from failing itself.
    case nlohmann::json::value_t::string:
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

// Reads the block as Shape for the verdict alone and passes the reader's error on unchanged.
template <class Shape>
base::Status fits(const nlohmann::json& block) {
  auto read = read_as<Shape>(block);
  if (!read) return base::fail(std::move(read.error()));
  return {};
}

base::Status check_block(const nlohmann::json& block) {
  // Tested first because find on a non-object just returns end(), which would be reported as a
  // missing type. A bare 7 gives "invalid type: integer `7`, expected internally tagged enum
  // ContentBlock".
  if (!block.is_object())
    return base::fail(fmt::format("invalid type: {}, expected internally tagged enum ContentBlock", found(block)));
  const auto type_member = block.find("type");
  if (type_member == block.end()) return base::fail("missing field `type`");
  auto type = read_as<std::string>(*type_member);
  if (!type) return base::fail(std::move(type.error()));
  // The comparison is exact, so "Text" falls through to the unknown variant error at the end.
  if (*type == "text") return fits<TextBlock>(block);
  if (*type == "image" || *type == "audio") return fits<MediaBlock>(block);
  if (*type == "resource_link") return fits<ResourceLinkBlock>(block);
  if (*type == "resource") {
    auto embedded = read_as<EmbeddedResourceBlock>(block);
    if (!embedded) return base::fail(std::move(embedded.error()));
    const nlohmann::json& resource = embedded->resource;
    // Text is tried before blob and one match is enough: {"uri":"a","blob":"b"} fails as text,
    // then passes as a blob. When both fail, their separate errors are dropped for the common
    // message below.
    if (resource.is_object() && (fits<TextResource>(resource) || fits<BlobResource>(resource))) return {};
    return base::fail("data did not match any variant of untagged enum EmbeddedResourceResource");
  }
  return base::fail(fmt::format(
      "unknown variant `{}`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`", *type));
}

}  // namespace

// Stops at the first block that does not fit, and the error does not say which position it had. An
// empty list passes.
base::Status check_content_blocks(const std::vector<nlohmann::json>& blocks) {
  for (const auto& block : blocks)
    if (auto s = check_block(block); !s) return s;
  return {};
}

}  // namespace commands
