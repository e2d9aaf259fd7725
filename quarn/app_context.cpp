#include "quarn/app_context.h"

#include <fmt/core.h>

#include <cmath>
#include <regex>
#include <stdexcept>

extern const framework::AssetTableData& quarn_embedded_web_assets();

namespace quarn {
namespace {

using nlohmann::json;

// Policy of the application's pages. The table's script hashes and each page's inline-script
// hashes are added to script-src when a page is served, and script comes from nowhere else: the
// page holds the native bridge. Connect sources are open to every http and https address, as the
// settings take any such address (a usage-report collector or an account service on the local
// network) and the page asks it itself; what the page fetches is data and never runs. Frame
// sources stay open to the outside addresses the preview shows.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https: http://127.0.0.1:* http://localhost:*; "
    "font-src 'self' data:; "
    "media-src 'self' data: blob:; "
    "connect-src 'self' https: http: wss: ws://127.0.0.1:* ws://localhost:*; "
    "frame-src 'self' https: http: file: quarn-page:; "
    "worker-src 'self' blob:; "
    "object-src 'none'; "
    "base-uri 'self'";

#ifndef QUARN_UPDATE_ENDPOINT
#define QUARN_UPDATE_ENDPOINT "https://releases.quarn.dev/api/v1/releases/latest"
#endif
#ifndef QUARN_UPDATER_PUBKEY
#define QUARN_UPDATER_PUBKEY ""
#endif
// The build's updater settings (CMake cache variables of the same names).
constexpr std::string_view kUpdateEndpoint = QUARN_UPDATE_ENDPOINT;
constexpr std::string_view kUpdaterPubkey = QUARN_UPDATER_PUBKEY;

void require_semver(std::string_view v) {
  static const std::regex re(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  if (!std::regex_match(v.begin(), v.end(), re))
    throw std::runtime_error(fmt::format("the version {:?} is not a semantic version", v));
}

void require_url(std::string_view url) {
  static const std::regex re(R"(^https?://[A-Za-z0-9.\-]+(:\d+)?(/.*)?$)");
  if (!std::regex_match(url.begin(), url.end(), re))
    throw std::runtime_error(fmt::format("the address {:?} does not parse", url));
}

// The window icon: a 32 x 32 rounded square with a ring, in 8-bit RGBA.
std::vector<std::uint8_t> window_icon(int size) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size * size * 4), 0);
  const double c = (size - 1) / 2.0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const double dx = std::abs(x - c), dy = std::abs(y - c);
      const double corner = std::hypot(std::max(0.0, dx - (c - 6)), std::max(0.0, dy - (c - 6)));
      if (corner > 6.5) continue;
      auto* p = &px[static_cast<std::size_t>((y * size + x) * 4)];
      const double r = std::hypot(x - c, y - c);
      const bool ring = r >= 7.5 && r <= 11.0;
      const bool tail = x > c + 3 && y > c + 3 && std::abs((x - c) - (y - c)) < 2.0 && r < 14.5;
      const bool light = ring || tail;
      p[0] = light ? 0xf2 : 0x17;
      p[1] = light ? 0xf2 : 0x1a;
      p[2] = light ? 0xf5 : 0x21;
      p[3] = 0xff;
    }
  return px;
}

}  // namespace

const framework::AssetTable& embedded_assets() {
  static const framework::AssetTable table(quarn_embedded_web_assets());
  return table;
}

std::vector<framework::Capability> app_capabilities() {
  std::vector<framework::Capability> caps;
  for (const auto text : capability_files()) {
    const json j = json::parse(text, nullptr, false);
    auto cap = framework::parse_capability(j);
    if (!cap) throw std::runtime_error(cap.error().message);
    caps.push_back(std::move(*cap));
  }
  framework::Capability drag;
  drag.identifier = "draggable-window";
  drag.windows = {"*"};
  drag.permissions = {{"core:window:allow-start-dragging", {}, {}}};
  caps.push_back(std::move(drag));
  framework::Capability drop;
  drop.identifier = "file-drop";
  drop.windows = {"*"};
  drop.permissions = {{"core:event:allow-listen", {}, {}}, {"core:event:allow-unlisten", {}, {}}};
  caps.push_back(std::move(drop));
  return caps;
}

framework::Context build_app_context() {
  framework::Context ctx;
  ctx.identity = {std::string(kProductName), std::string(kVersion), std::string(kIdentifier)};
  require_semver(ctx.identity.version);

  framework::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "";
  main.width = 1280;
  main.height = 800;
  main.decorations = false;
  main.shadow = true;
  main.theme = "dark";
  main.background = {0, 0, 0, 255};
  main.drag_drop = true;
  main.incognito = false;
  main.zoom_hotkeys = false;
  ctx.windows.push_back(main);

  ctx.content_security_policy = std::string(kContentSecurityPolicy);
#ifdef QUARN_WEB_DEV_URL
  ctx.dev_url = QUARN_WEB_DEV_URL;
  require_url(*ctx.dev_url);
#endif

  require_url(kUpdateEndpoint);
  ctx.plugin_settings = json{
      {"deep-link", {{"desktop", {{"schemes", json::array({std::string(kUrlScheme)})}}}}},
      {"updater",
       {{"active", true},
        {"dialog", false},
        {"endpoints", json::array({std::string(kUpdateEndpoint)})},
        // The public half of the release-signing key; set by the release set-up.
        {"pubkey", std::string(kUpdaterPubkey)},
        {"windows", {{"installMode", "passive"}}}}},
      {"fs", {{"requireLiteralLeadingDot", false}}},
  };

  ctx.capabilities = app_capabilities();
  auto authority = framework::Authority::resolve(ctx.capabilities);
  if (!authority) throw std::runtime_error(authority.error().message);
  ctx.authority = std::move(*authority);
  ctx.assets = &embedded_assets();
  ctx.icon_width = ctx.icon_height = 32;
  ctx.icon_rgba = window_icon(32);
  return ctx;
}

}  // namespace quarn
