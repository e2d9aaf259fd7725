// Revealing a file: a file manager of our own on a private session bus records what it is asked to
// show, and a stand-in xdg-open on PATH records what is opened when no file manager answers.
#include "quarn/workspace/desktop_commands.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarn/workspace/tests/test_tree.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

// org.freedesktop.FileManager1 on a private session bus (dbus-daemon), served on the test's main
// context: the calls under test run on a thread of their own while the test turns that context.
class FileManagerStandIn {
 public:
  FileManagerStandIn() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // sets DBUS_SESSION_BUS_ADDRESS for the code under test
    connection_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    EXPECT_NE(connection_, nullptr);
    node_ = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
    static const GDBusInterfaceVTable vtable{&FileManagerStandIn::on_call, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1",
                                                      node_->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    EXPECT_NE(owned, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
  }
  ~FileManagerStandIn() {
    go_away();
    g_dbus_node_info_unref(node_);
    g_object_unref(connection_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // The file manager leaves the bus: nobody answers ShowItems any more.
  void go_away() {
    if (registration_ == 0) return;
    g_dbus_connection_unregister_object(connection_, registration_);
    registration_ = 0;
    GVariant* released = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", "org.freedesktop.FileManager1"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (released != nullptr) g_variant_unref(released);
  }

  std::vector<std::string> take_shown() {
    std::lock_guard lock(mutex_);
    return std::exchange(shown_, {});
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* me = static_cast<FileManagerStandIn*>(self);
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    {
      std::lock_guard lock(me->mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) me->shown_.emplace_back(uri);
    }
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GTestDBus* bus_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

// Runs `fn` on a thread of its own while this thread serves the stand-in.
base::Status served(const std::function<base::Status()>& fn) {
  std::atomic<bool> done{false};
  base::Status out;
  std::thread worker([&] {
    out = fn();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  return out;
}

std::string file_uri(const fs::path& p) {
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

TEST(RevealFileInFolder, TheFileManagerSelectsTheItemAndTheFolderOpensWithoutOne) {
  testing::TempTree tree;
  const fs::path folder = tree.mkdir("a folder");
  const fs::path file = tree.write("a folder/the file #1.txt", "x");
  // xdg-open stand-in: one line per call with its argument.
  const fs::path bin = tree.mkdir("bin");
  const fs::path opened = fs::path(tree.path()) / "opened.log";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  const auto opened_lines = [&](std::size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) {
      lines.clear();
      std::ifstream in(opened);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(25ms);
    }
    return lines;
  };

  {
    FileManagerStandIn manager;
    struct Case {
      fs::path path;
      std::vector<std::string> shown;
    };
    const Case selected[] = {{file, {file_uri(file)}}, {folder, {file_uri(folder)}}};
    for (const Case& c : selected) {
      SCOPED_TRACE(c.path.string());
      ASSERT_TRUE(served([&] { return reveal_file_in_folder(c.path.string()); }));
      EXPECT_EQ(manager.take_shown(), c.shown);
    }
    // A missing file: its folder opens; the file manager is not asked to select what is not there.
    ASSERT_TRUE(served([&] { return reveal_file_in_folder((folder / "missing.txt").string()); }));
    EXPECT_EQ(opened_lines(1), std::vector<std::string>{file_uri(folder)});
    EXPECT_TRUE(manager.take_shown().empty());

    // No file manager on the bus: the folder that holds the file opens.
    manager.go_away();
    ASSERT_TRUE(served([&] { return reveal_file_in_folder(file.string()); }));
    EXPECT_EQ(opened_lines(2), (std::vector<std::string>{file_uri(folder), file_uri(folder)}));
  }
  ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
}  // namespace workspace
