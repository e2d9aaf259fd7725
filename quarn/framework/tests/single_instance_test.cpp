/*
 * Checks how a later process hands its arguments and working folder to the instance already
 * running, over a Unix socket. listen_single_instance opens the socket, hand_to_running_instance
 * sends to it, and read_hand_over reads from a connection the test has accepted. The tests close
 * the descriptors themselves, and the fixture removes the folder that holds the socket.
 */
#include "quarn/framework/plugins/single_instance_plugin.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace framework {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarn-si-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Only the path is set here; no socket exists until a test listens.
    socket_ = dir_ / "app.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  fs::path socket_;
};

TEST_F(SingleInstanceTest, ASecondProcessHandsOverItsArgumentsAndWorkingFolder) {
  auto fd = listen_single_instance(socket_);
  ASSERT_TRUE(fd) << fd.error().message;
  std::optional<std::pair<std::vector<std::string>, std::string>> got;
  // The receiving side runs on its own thread so that both ends are active at once.
  std::thread first([&] {
    int conn = -1;
    while ((conn = ::accept(*fd, nullptr, nullptr)) < 0) std::this_thread::yield();
    auto r = read_hand_over(conn);
    ::close(conn);
    if (r) got = std::move(*r);
  });
  const std::vector<std::string> args{"/usr/bin/quarn", "quarn://a", "quarn://b", "with \"quotes\"\n"};
  auto handed = hand_to_running_instance(socket_, args, "/work/dir");
  // Joined before any assertion: a failed ASSERT returns, and destroying a joinable thread ends
  // the process. The join also makes `got` readable here.
  first.join();
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_TRUE(*handed);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, args);
  EXPECT_EQ(got->second, "/work/dir");
  ::close(*fd);
}

TEST_F(SingleInstanceTest, NobodyListeningMeansThisIsTheFirstInstance) {
  auto handed = hand_to_running_instance(socket_, {"quarn"}, "/");
  // Finding no listener is a successful answer of false, not an error.
  ASSERT_TRUE(handed);
  EXPECT_FALSE(*handed);
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplaced) {
  {
    auto fd = listen_single_instance(socket_);
    ASSERT_TRUE(fd);
    ::close(*fd);  // the process "ended" without removing its socket
  }
  // Closing the descriptor leaves the socket file behind, and a plain bind to that path would
  // fail.
  ASSERT_TRUE(fs::exists(socket_));
  auto fd = listen_single_instance(socket_);
  ASSERT_TRUE(fd) << fd.error().message;
  EXPECT_EQ(fs::status(socket_).permissions() & fs::perms::others_all, fs::perms::none);
  ::close(*fd);
}

TEST_F(SingleInstanceTest, HandOversFromAnotherUserAreRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto fd = listen_single_instance(socket_);
  ASSERT_TRUE(fd);
  // Opened to everyone so that file permissions do not stop the child before read_hand_over can
  // judge the sender.
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(socket_, fs::perms::all);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) _exit(2);
    (void)hand_to_running_instance(socket_, {"quarn", "quarn://evil"}, "/");
    // _exit keeps the child from running the fixture's teardown, which would delete the parent's
    // folder.
    _exit(0);
  }
  int conn = -1;
  while ((conn = ::accept(*fd, nullptr, nullptr)) < 0) std::this_thread::yield();
  auto r = read_hand_over(conn);
  ::close(conn);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused a hand-over from another user");
  ::close(*fd);
}

}  // namespace
}  // namespace framework
