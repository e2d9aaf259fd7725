// The "content blocks" argument kind: a list of Agent Client Protocol content blocks, each checked
// against the protocol's shapes before the command runs, and handed on unchanged.
//
// A block is an object whose "type" names one of the protocol's kinds, with that kind's required
// fields (other members, annotations and _meta included, are passed on as they are):
//
//   text           text
//   image          data, mimeType (uri optional)
//   audio          data, mimeType
//   resource_link  uri, name (title, description, mimeType, size optional)
//   resource       resource: {uri, text} or {uri, blob} (mimeType optional)
//
// The failure texts are the record reader's ("missing field `text`", "invalid type: ...") and,
// for the kind itself, "unknown variant `<type>`, expected one of `text`, `image`, `audio`,
// `resource_link`, `resource`".
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "base/error.h"

namespace commands {

// The first block that does not fit, by its reader's text.
base::Status check_content_blocks(const std::vector<nlohmann::json>& blocks);

}  // namespace commands
