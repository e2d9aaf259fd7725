// The dialog commands with real GTK dialogs on the private display: what they show, what they
// answer, and that the main loop keeps running (windows paint, page calls are served) while a
// dialog waits for the user.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quarn/commands/tests/test_app.h"

namespace commands {
namespace {

using nlohmann::json;
using testing::AppEnvironment;
using testing::dispatch;
using testing::while_dialog_open;

std::string json_text(const json& value) { return framework::to_json_text(value); }

TEST(Dialogs, MessageBoxIsAnInformationBoxWithOneOkButton) {
  struct Seen {
    std::string title, text;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    bool ok_button = false, other_button = false;
  } seen;
  while_dialog_open([&](GtkDialog* d) {
    if (!GTK_IS_MESSAGE_DIALOG(d)) return false;
    seen.title = gtk_window_get_title(GTK_WINDOW(d)) ? gtk_window_get_title(GTK_WINDOW(d)) : "";
    gchar* text = nullptr;
    g_object_get(d, "text", &text, "message-type", &seen.type, nullptr);
    seen.text = text ? text : "";
    g_free(text);
    seen.ok_button = gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_OK) != nullptr;
    seen.other_button = gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_CANCEL) != nullptr ||
                        gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_YES) != nullptr;
    gtk_dialog_response(d, GTK_RESPONSE_OK);
    return true;
  });
  // A text with format directives is shown as it is.
  const auto a = dispatch("show_message_dialog", {{"title", "Saved"}, {"message", "100% done %s %n"}, {"dialogType", "error"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(seen.title, "Saved");
  EXPECT_EQ(seen.text, "100% done %s %n");
  EXPECT_EQ(seen.type, GTK_MESSAGE_INFO);
  EXPECT_TRUE(seen.ok_button);
  EXPECT_FALSE(seen.other_button);
}

// Chooses `path` in the open file chooser once it shows it, then confirms.
void choose_when_shown(const std::string& path, bool folder) {
  auto asked = std::make_shared<bool>(false);
  while_dialog_open([path, folder, asked](GtkDialog* d) {
    if (!GTK_IS_FILE_CHOOSER(d)) return false;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    if (!*asked) {
      *asked = true;
      if (folder) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, path.c_str());
      }
      return false;
    }
    gchar* now = gtk_file_chooser_get_filename(chooser);
    const bool there = now != nullptr && path == now;
    g_free(now);
    if (there) gtk_dialog_response(d, GTK_RESPONSE_ACCEPT);
    return there;
  });
}

TEST(Dialogs, PickersAnswerTheChosenPathOrNull) {
  const auto dir = AppEnvironment::root() / "picked";
  std::filesystem::create_directories(dir / "inner");
  const std::string file = (dir / "chosen file.txt").string();
  std::ofstream(file) << "x";

  choose_when_shown(file, false);
  EXPECT_EQ(dispatch("open_file_dialog", json::object()).json, json_text(file));

  choose_when_shown((dir / "inner").string(), true);
  EXPECT_EQ(dispatch("open_folder_dialog", json::object()).json, json_text((dir / "inner").string()));

  for (const char* command : {"open_file_dialog", "open_folder_dialog"}) {
    testing::respond_to_next_dialog(GTK_RESPONSE_CANCEL);
    EXPECT_EQ(dispatch(command, json::object()).json, "null") << command;
    // Closing the dialog by its window counts as cancelling.
    testing::respond_to_next_dialog(GTK_RESPONSE_DELETE_EVENT);
    EXPECT_EQ(dispatch(command, json::object()).json, "null") << command;
  }
}

TEST(Dialogs, TheWindowKeepsPaintingAndCallsAreServedWhileADialogIsOpen) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, 200, 100);
  gtk_container_add(GTK_CONTAINER(window), area);
  int draws = 0;
  g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer n) -> gboolean {
                     ++*static_cast<int*>(n);
                     return FALSE;
                   }),
                   &draws);
  gtk_widget_show_all(window);
  const guint redraw = g_timeout_add(5, +[](gpointer w) -> gboolean {
    gtk_widget_queue_draw(GTK_WIDGET(w));
    return G_SOURCE_CONTINUE;
  }, area);

  const auto dir = AppEnvironment::root() / "served";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f") << "abc";

  int draws_at_open = -1;
  int ticks = 0;
  std::string served;
  while_dialog_open([&](GtkDialog* d) {
    if (draws_at_open < 0) {
      draws_at_open = draws;
      // A page call that arrives meanwhile is answered too.
      served = dispatch("read_file_as_base64", {{"filePath", (dir / "f").string()}}).json;
    }
    // Only a running loop lets the window paint again; a frozen one would never get here.
    if (draws >= draws_at_open + 3 || ++ticks > 3000) {
      gtk_dialog_response(d, GTK_RESPONSE_OK);
      return true;
    }
    return false;
  });
  EXPECT_EQ(dispatch("show_message_dialog", {{"title", "t"}, {"message", "m"}, {"dialogType", "info"}}).json, "null");
  g_source_remove(redraw);
  gtk_widget_destroy(window);

  EXPECT_GE(draws, draws_at_open + 3);
  EXPECT_EQ(served, R"("YWJj")");
}

}  // namespace
}  // namespace commands
