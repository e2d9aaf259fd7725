#include "quarn/lib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn {
namespace {

TEST(DesktopPlugins, AreRegisteredInTheirFixedOrder) {
  // The single instance comes first, so that a second start hands its arguments over and ends
  // before any other plugin has run; the logging comes before the set-up hook; the encrypted
  // secret store is not among them (the synchronous initialisation adds it later).
  const std::vector<std::string> expected = {"single-instance", "updater", "machine-uid", "opener",
                                             "deep-link",       "clipboard-manager", "os", "shell",
                                             "global-shortcut", "log", "store", "fs"};
  std::vector<std::string> names;
  for (const auto& plugin : desktop_plugins()) names.emplace_back(plugin->name());
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace quarn
