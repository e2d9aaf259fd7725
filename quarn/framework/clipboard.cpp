/*
 * Reads the desktop clipboard as text, local file paths or a PNG image, copying each result and
 * freeing GTK's own. The `gtk_clipboard_wait_for_*` calls run the main loop until the data
 * arrives, so other callbacks may run before a function here returns.
 */
#include "quarn/framework/clipboard.h"

#include <gtk/gtk.h>

namespace framework::clipboard {
namespace {

GtkClipboard* board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

}  // namespace

std::optional<std::string> text() {
  gchar* t = gtk_clipboard_wait_for_text(board());
  if (t == nullptr) return std::nullopt;
  std::string out(t);
  g_free(t);
  return out;
}

std::vector<std::string> files() {
  std::vector<std::string> out;
  gchar** uris = gtk_clipboard_wait_for_uris(board());
  if (uris == nullptr) return out;
  for (gchar** u = uris; *u != nullptr; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    // A URI that names no local file gives null and is skipped, so the result can be shorter than
    // the clipboard's list.
    if (path == nullptr) continue;
    out.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  return out;
}

std::optional<Image> image() {
  GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(board());
  if (pixbuf == nullptr) return std::nullopt;
  Image out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  gchar* buffer = nullptr;
  gsize size = 0;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  // The length is passed because PNG data contains zero bytes.
  out.png.assign(buffer, size);
  g_free(buffer);
  return out;
}

}  // namespace framework::clipboard
