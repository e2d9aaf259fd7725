/*
 * Turns the paths into a D-Bus array of file URIs, sends it in one synchronous call on the session
 * bus, and reduces every outcome to whether a reply came.
 */
#include "quarn/framework/file_manager.h"

#include <gio/gio.h>

#include <system_error>

namespace framework {

bool show_items_selected(const std::vector<std::filesystem::path>& items) {
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& item : items) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(item, ec);
    // Yields null for a path that cannot become a URI, such as one still relative after `absolute`
    // failed; that item is skipped and the others still go.
    gchar* uri = g_filename_to_uri((ec ? item : absolute).c_str(), nullptr, nullptr);
    if (uri != nullptr) g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    // Only g_variant_new below consumes the builder, so this early exit has to release it.
    g_variant_builder_clear(&uris);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(kShowItemsTimeout.count()), nullptr, nullptr);
  const bool shown = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  g_object_unref(bus);
  return shown;
}

}  // namespace framework
