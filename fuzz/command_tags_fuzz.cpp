// The slash-command labels of past sessions on any text and any length limit: the label holds no
// more characters than the limit unless it is a slash-command word of the text (which is never
// cut), and a label of valid UTF-8 text is valid UTF-8 itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "acp-ext/command_tags.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte is the limit: small ones cut inside tags and characters, 255 rarely cuts.
  const std::size_t max_chars = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string label = acp_ext::extract_command_tags(text, max_chars);
  if (base::count_chars(label) > max_chars) {
    const bool slash_word = label.size() >= 2 && label[0] == '/' &&
                            label.find_first_not_of("abcdefghijklmnopqrstuvwxyz", 1) == std::string::npos &&
                            text.find(label) != std::string_view::npos;
    if (!slash_word) std::abort();
  }
  if (base::lossy_utf8(text) == text && base::lossy_utf8(label) != label) std::abort();
  return 0;
}
