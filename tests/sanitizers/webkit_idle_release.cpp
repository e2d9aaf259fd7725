// A WebKitGTK window whose JavaScript engine, made on this program's side by script results,
// WebKit itself releases once idle (JSGlobalContextRelease -> JSC::VM::~VM from a GLib timeout),
// as it does in the desktop program. WebKitGTK is built without RTTI, and that release binds to
// libstdc++'s shared_ptr code instrumented in this executable, whose UBSan vptr check reports an
// "invalid vptr" there (tests/sanitizers/ubsan.supp holds the suppression). Runs `seconds` (first
// argument), then exits 0 at once: WebKit's objects are not torn down, as leaks are not what this
// program looks at.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

int evaluations = 0;

void evaluated(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
}

// A few script results, then nothing: the engine they were made in goes idle and is released.
gboolean evaluate(gpointer view) {
  if (++evaluations > 5) return G_SOURCE_REMOVE;
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "({a: [1, 2, 3], b: 'x'})", -1, nullptr, nullptr,
                                      nullptr, evaluated, nullptr);
  return G_SOURCE_CONTINUE;
}

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  // This executable's own shared_ptr use: the instrumented copy that WebKit's call binds to.
  const auto own = std::make_shared<int>(evaluations);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>idle</p>", nullptr);
  g_timeout_add(2000, evaluate, view);
  g_timeout_add_seconds(argc > 1 ? static_cast<guint>(std::atoi(argv[1])) : 45, quit, nullptr);
  gtk_main();
  std::printf("ended after %d script results (%d)\n", evaluations - 1, *own);
  std::fflush(stdout);
  std::_Exit(0);
}
