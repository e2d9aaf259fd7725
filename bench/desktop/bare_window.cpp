// The baseline of the cold-start benchmark: the least a GTK program needs to show a page of the
// asset table in a WebKitGTK window (one window, one webview, the same URI scheme, no plugins,
// no bridge, no logging).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "quarn/framework/asset_table.h"
#include "quarn/framework/startup_trace.h"

// Registers a handler for the quarn-app scheme, points a webview at index.html under it, and
// enters the GTK main loop. Requests for the page come back through the handler, which answers
// from the embedded asset table. Start-up marks are set between the steps and inside the
// callbacks, so the time spent in each stage can be told apart.
extern const framework::AssetTableData& quarn_embedded_web_assets();

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  framework::startup_mark(webkit_uri_scheme_request_get_path(request));
  // Built on the first request and reused by later ones, so its cost falls after that request's
  // path mark.
  static const framework::AssetTable table(quarn_embedded_web_assets());
  auto served = framework::serve_asset(table, webkit_uri_scheme_request_get_path(request), std::nullopt);
  if (!served) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The bytes move to a heap vector because the stream may be read after this function returns;
  // the GBytes free function deletes it when the last reference goes.
  auto* bytes = new std::vector<std::uint8_t>(std::move(served->bytes));
  GBytes* b = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                         [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(b);
  const std::string mime(served->mime_type);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(b)), mime.c_str());
  // The request and the stream hold their own references, so these two calls drop only the local
  // ones.
  g_object_unref(stream);
  g_bytes_unref(b);
  framework::startup_mark("served");
}

}  // namespace

int main(int argc, char** argv) {
  framework::startup_mark("main");
  gtk_init(&argc, &argv);
  framework::startup_mark("gtk-init");
  WebKitWebContext* ctx = webkit_web_context_get_default();
  framework::startup_mark("web-context");
  // Must precede the load, and on the same context the view is created with, or the URI has no
  // handler.
  webkit_web_context_register_uri_scheme(ctx, "quarn-app", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "quarn-app");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // can cast.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     framework::startup_mark(event == WEBKIT_LOAD_STARTED     ? "load-started"
                                             : event == WEBKIT_LOAD_COMMITTED ? "load-committed"
                                             : event == WEBKIT_LOAD_FINISHED  ? "load-finished"
                                                                              : "load-redirected");
                   }),
                   nullptr);
  // Only starts the load, so the next mark times the call, not the page's arrival.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quarn-app://localhost/index.html");
  framework::startup_mark("load-uri");
  gtk_widget_show_all(window);
  framework::startup_mark("shown");
  // Runs once, when the loop first dispatches at high priority, and so marks when gtk_main begins
  // handling events.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        framework::startup_mark("main-loop");
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  gtk_main();
}
