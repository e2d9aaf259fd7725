/*
 * Checks the context that build_app_context() returns: identity, the single window, plugin
 * settings, icon and content security policy. A second group builds the context twice and compares
 * the results, then requests a page through the assets the context carries. Nothing is shared
 * between the two groups.
 */
#include "quarn/app_context.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(AppContext, IdentityWindowAndPluginSettings) {
  const framework::Context ctx = build_app_context();
  EXPECT_EQ(ctx.identity.product_name, "Quarn");
  EXPECT_EQ(ctx.identity.version, "0.11.1");
  // Fatal on purpose, because front() on an empty vector is undefined.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.shadow);
  EXPECT_EQ(w.theme, "dark");
  EXPECT_EQ(w.background.r + w.background.g + w.background.b, 0);
  EXPECT_EQ(w.background.a, 255);
  EXPECT_TRUE(w.drag_drop);
  EXPECT_FALSE(w.incognito);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.visible && w.focus);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.x || w.center);

  EXPECT_EQ(ctx.plugin_settings["deep-link"]["desktop"]["schemes"], nlohmann::json::array({"quarn"}));
  EXPECT_EQ(ctx.plugin_settings["updater"]["endpoints"][0].get<std::string>().substr(0, 8), "https://");
  EXPECT_TRUE(ctx.plugin_settings["updater"]["endpoints"][0].get<std::string>().ends_with("/api/v1/releases/latest"));
  EXPECT_EQ(ctx.plugin_settings["updater"]["windows"]["installMode"], "passive");
  EXPECT_EQ(ctx.plugin_settings["fs"]["requireLiteralLeadingDot"], false);
  // Four bytes for each of 32 x 32 pixels, 4096 in total.
  EXPECT_EQ(ctx.icon_rgba.size(), 32u * 32u * 4u);
  ASSERT_TRUE(ctx.content_security_policy);
  EXPECT_NE(ctx.content_security_policy->find("script-src"), std::string::npos);
}

TEST(AppContext, ConstructionIsPureAndCarriesTheAssets) {
  const auto a = build_app_context();
  const auto b = build_app_context();
  // Two separate builds must agree, so the result may not depend on earlier calls.
  EXPECT_EQ(a.plugin_settings, b.plugin_settings);
  EXPECT_EQ(a.icon_rgba, b.icon_rgba);
  EXPECT_EQ(a.authority.granted_commands(), b.authority.granted_commands());
  ASSERT_NE(a.assets, nullptr);
  EXPECT_TRUE(a.assets->get("/index.html"));
  // A route that names no asset is answered with the start page, which must still carry the policy
  // passed in.
  auto served = framework::serve_asset(*a.assets, "/some/route", a.content_security_policy);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_TRUE(served->content_security_policy);
}

}  // namespace
}  // namespace quarn
