/*
 * Connects the deep-link plugin with command lines from later starts and with the registration of
 * URL schemes.
 */
#include "quarn/second_instance.h"

#include <cstdio>

#include "quarn/command_line.h"
#include "quarn/framework/plugins/deep_link_plugin.h"

namespace quarn {

// The plugin sees the arguments before the web UI gets its events. A failed emit is ignored, so
// the remaining links are still tried.
void on_second_instance(framework::App& app, const std::vector<std::string>& args, const std::string& cwd) {
  if (auto* deep_link = app.plugin<framework::DeepLinkPlugin>()) deep_link->handle_cli_arguments(args);
  std::printf("Second instance args: %s, cwd: %s\n", debug_argument_list(args).c_str(), cwd.c_str());
  std::fflush(stdout);
  for (const auto& arg : args)
    if (is_deep_link(arg)) (void)app.emit("deep-link-received", arg);
}

base::Status setup_register_deep_links(framework::App& app) {
  auto* deep_link = app.plugin<framework::DeepLinkPlugin>();
  if (deep_link == nullptr) return base::fail("the deep-link plugin is not registered");
  return deep_link->register_all();
}

}  // namespace quarn
