// Deep links: the URL schemes of the application (settings {"desktop": {"schemes": [...]}}).
// Registering makes the desktop open the program with the link as its argument: a desktop entry
// "<identifier>.desktop" in $XDG_DATA_HOME/applications with "x-scheme-handler/<scheme>", made
// the default handler in $XDG_CONFIG_HOME/mimeapps.list. Links given on a command line (of this
// start, or handed over by a second start) are kept as the current links and announced to the
// pages as the event "deep-link-new-url" with the list of links.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/framework/plugin.h"

namespace framework {

class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  std::span<const std::string_view> operations() const override;
  base::Status setup(App& app, const nlohmann::json& settings) override;
  void handle(std::string_view operation, Invocation call) override;

  const std::vector<std::string>& schemes() const { return schemes_; }
  // Registers every scheme for the current user, pointing at the running program.
  base::Status register_all();
  // Keeps and announces the arguments that are links of a configured scheme.
  void handle_cli_arguments(const std::vector<std::string>& args);

 private:
  std::vector<std::string> links_in(const std::vector<std::string>& args) const;

  App* app_ = nullptr;
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
};

// The desktop entry that opens `exe` with a link of `schemes`.
std::string desktop_entry(std::string_view name, const std::filesystem::path& exe,
                          const std::vector<std::string>& schemes);
// `arg` quoted for the Exec key of a desktop entry.
std::string desktop_exec_quote(std::string_view arg);

}  // namespace framework
