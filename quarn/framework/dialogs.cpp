/*
 * Both pickers share one helper and differ only in the chooser action they pass, while the message
 * box builds its own dialog. Each path checks for a display, creates the dialog, runs it and
 * destroys it before returning, so no widget outlives its call. Text passes through
 * base::lossy_utf8 on its way to or from GTK.
 */
#include "quarn/framework/dialogs.h"

#include <gtk/gtk.h>

#include <string>

#include "base/text.h"

namespace framework::dialogs {
namespace {

std::optional<std::string> pick(GtkFileChooserAction action) {
  if (gdk_display_get_default() == nullptr) return std::nullopt;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : "_Open",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  if (dialog == nullptr) return std::nullopt;
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  std::optional<std::string> chosen;
  // gtk_dialog_run waits in a nested main loop: the windows go on painting meanwhile.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The name is a newly allocated copy that must go back through g_free; a null name leaves
    // `chosen` empty, just like a cancel.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = base::lossy_utf8(name);
      g_free(name);
    }
  }
  // gtk_dialog_run leaves the dialog alive whatever the response, so it is destroyed here on
  // accept and cancel alike.
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace

std::optional<std::string> pick_folder() { return pick(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER); }

std::optional<std::string> pick_file() { return pick(GTK_FILE_CHOOSER_ACTION_OPEN); }

void show_message(std::string_view title, std::string_view message) {
  if (gdk_display_get_default() == nullptr) return;
  // The texts go in as arguments of "%s", never as the format itself.
  const std::string text = base::lossy_utf8(message);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  if (dialog == nullptr) return;
  // GTK needs a NUL-terminated string, which a string_view need not be.
  const std::string caption = base::lossy_utf8(title);
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace framework::dialogs
