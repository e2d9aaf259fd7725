// Showing files in the desktop's file manager with the files selected.
//
// The freedesktop file-manager interface (org.freedesktop.FileManager1.ShowItems on the session
// bus) opens each item's folder with the item selected; the bus may start the file manager for
// it. There is no such interface everywhere (no session bus, or no file manager that offers it):
// then the caller falls back to opening the folder.
//
// Blocking: waits for the file manager's answer (at most kShowItemsTimeout). Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace framework {

inline constexpr std::chrono::milliseconds kShowItemsTimeout{2000};

// True when a file manager took the items (made absolute, as file:// URIs); false when there is
// no session bus or no file manager answered.
bool show_items_selected(const std::vector<std::filesystem::path>& items);

}  // namespace framework
