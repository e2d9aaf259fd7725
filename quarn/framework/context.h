// The application context: everything the program is built with and hands to the framework at
// start-up: identity, windows, security settings, plugin settings, capabilities and the embedded
// assets. The framework opens the windows from it, gives each plugin the settings under its name,
// enforces the permissions and serves the pages.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarn/framework/acl.h"
#include "quarn/framework/asset_table.h"

namespace framework {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a page of the asset table, or an absolute URL
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> x, y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  std::string theme;  // "dark", "light" or empty for the system's
  Rgba background{255, 255, 255, 255};
  bool transparent = false;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop = true;  // files dropped from the system reach the page as events
  bool incognito = false;
  bool zoom_hotkeys = false;
};

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct Context {
  Identity identity;
  std::vector<WindowConfig> windows;
  // Policy for the application's HTML pages; the assets' script hashes are added to script-src.
  std::optional<std::string> content_security_policy;
  // When set, windows load their pages from this origin instead of the asset table.
  std::optional<std::string> dev_url;
  nlohmann::json plugin_settings = nlohmann::json::object();  // by plugin name
  std::vector<Capability> capabilities;
  Authority authority;
  const AssetTable* assets = nullptr;
  // Window icon, 8-bit RGBA.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
};

}  // namespace framework
