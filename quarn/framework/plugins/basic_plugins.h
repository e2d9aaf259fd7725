// Small plugins: the updater's settings ("updater"), the machine id ("machine-uid"), the
// clipboard ("clipboard-manager"), OS information ("os") and the opener ("opener").
#pragma once

#include <memory>

#include "quarn/framework/plugin.h"

namespace framework {

// Holds the updater settings of the context ({active, dialog, endpoints, pubkey, windows}) for
// the update commands, which obtain it from the application.
class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  base::Status setup(App& app, const nlohmann::json& settings) override;
  const nlohmann::json& settings() const { return settings_; }

 private:
  nlohmann::json settings_;
};

// get_machine_uid -> the machine id text (from /etc/machine-id), or null when there is none.
class MachineUidPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "machine-uid"; }
  std::span<const std::string_view> operations() const override;
  void handle(std::string_view operation, Invocation call) override;
};

// write_text {text}; read_text -> text or null.
class ClipboardPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "clipboard-manager"; }
  std::span<const std::string_view> operations() const override;
  void handle(std::string_view operation, Invocation call) override;
};

// The platform information the pages read synchronously: `window.__QUARN_OS__` with platform,
// family, type, version, arch, eol, exeExtension, hostname and locale. The same through
// operations for completeness.
class OsInfoPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "os"; }
  std::span<const std::string_view> operations() const override;
  void handle(std::string_view operation, Invocation call) override;
  std::string page_script() const override;
  static nlohmann::json info();
};

// open_url {url} (within the plugin's URL scope), open_path {path} (within the command scope),
// reveal_item_in_dir {path | paths}. Targets open in the desktop's default handler (xdg-open).
class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::span<const std::string_view> operations() const override;
  void handle(std::string_view operation, Invocation call) override;
};

// Starts `argv` detached, searching PATH; false when it cannot start.
bool spawn_detached(const std::vector<std::string>& argv);

// Whether `value` matches an allow entry's `key` pattern and no deny entry's, over `scopes`.
bool scope_allows(const std::vector<const Scope*>& scopes, std::string_view key, std::string_view value,
                  bool literal_separator);

}  // namespace framework
