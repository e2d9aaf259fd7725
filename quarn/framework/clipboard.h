// Reading the system clipboard (GTK's CLIPBOARD selection): its text, its list of files and its
// image.
//
// Main thread only. Each read asks the clipboard's owner for the data and runs GTK's main loop
// until the answer comes (the windows keep painting meanwhile), so it returns with the clipboard as
// it is now, not as it was at some earlier change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace framework::clipboard {

// The clipboard's text, or nothing when it holds none.
std::optional<std::string> text();

// The paths of the files on the clipboard (a uri-list), in clipboard order; empty when it holds
// none. Entries that are not local files are left out.
std::vector<std::string> files();

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string png;  // the image encoded as PNG
};

// The clipboard's image, as PNG whatever form the owner offered it in; nothing when it holds none.
std::optional<Image> image();

}  // namespace framework::clipboard
