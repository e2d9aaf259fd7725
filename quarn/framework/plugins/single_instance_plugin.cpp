/*
 * Lets one process per identifier own a Unix socket, and makes later ones pass their arguments to
 * it and exit. setup first tries to hand over, then to listen, and repeats if another process
 * takes the socket in between. The message is one line of JSON answered by the byte '1'. In the
 * owner, a GLib watch accepts connections, a short-lived thread reads each one, and the callback
 * is posted back through the app handle.
 */
#include "quarn/framework/plugins/single_instance_plugin.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "quarn/framework/app.h"
#include "quarn/framework/log.h"
#include "quarn/framework/plugins/log_plugin.h"

namespace framework {
namespace {

// 1 MiB (1048576 bytes), the bound on what a peer can make read_hand_over hold in memory.
constexpr std::size_t kMaxHandOver = 1 << 20;

base::Result<sockaddr_un> address_of(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = socket.string();
  // Equality is refused too, because the closing NUL must fit: with the 108 bytes Linux has here,
  // 107 characters is the longest path.
  if (s.size() >= sizeof(addr.sun_path)) return base::fail(fmt::format("socket path too long: {}", s));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Loops because send may take just part of the data. MSG_NOSIGNAL turns a vanished peer into an
// error return instead of a SIGPIPE that would end the process.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bounds each single recv or send, not the exchange as a whole.
void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Every process of the application must arrive at the same path here, or they will not find each
// other. "/run/user/1000" and "app" give "/run/user/1000/app.sock".
std::filesystem::path single_instance_socket(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir = (runtime != nullptr && runtime[0] == '/') ? runtime : g_get_user_runtime_dir();
  return dir / (identifier + ".sock");
}

base::Result<bool> hand_to_running_instance(const std::filesystem::path& socket,
                                            const std::vector<std::string>& args, const std::string& cwd) {
  auto addr = address_of(socket);
  if (!addr) return std::unexpected(addr.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    // No socket file, or a file without a listener behind it: both mean nobody is running, which
    // is an answer and not an error.
    if (e == ENOENT || e == ECONNREFUSED) return false;
    return base::fail(fmt::format("connect {}: {}", socket.string(), std::strerror(e)));
  }
  set_timeout(fd, 5);
  // The newline marks the end of the message. The reader cuts at the first one, so the JSON text
  // itself must stay on one line.
  const std::string msg = to_json_text(nlohmann::json{{"args", args}, {"cwd", cwd}}) + "\n";
  bool ok = write_all(fd, msg);
  char ack = 0;
  // The reader sends '1' only after parsing the message, so true means the arguments arrived. If
  // it refuses, it closes without a byte and this becomes an error.
  ok = ok && ::recv(fd, &ack, 1, 0) == 1 && ack == '1';
  ::close(fd);
  if (!ok) return base::fail("the running instance did not take the arguments");
  return true;
}

base::Result<int> listen_single_instance(const std::filesystem::path& socket) {
  auto addr = address_of(socket);
  if (!addr) return std::unexpected(addr.error());
  std::error_code ec;
  std::filesystem::create_directories(socket.parent_path(), ec);
  // Non-blocking, so that accept returns at once if a connection has vanished between the wake-up
  // and the call.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(fmt::format("socket: {}", std::strerror(errno)));
  // bind creates the socket file under the umask, so this keeps group and others out from its
  // first moment. The umask belongs to the whole process and is put back below.
  const mode_t old = ::umask(0077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  if (rc != 0 && errno == EADDRINUSE) {
    // Left behind by a process that ended without removing it: nobody answers there.
    auto live = hand_to_running_instance(socket, {}, {});
    // The probe carried no arguments, which the listener acknowledges and then drops. An
    // acknowledged probe means the file is in use and must stay.
    if (live && *live) {
      ::umask(old);
      ::close(fd);
      return base::fail("another instance listens already");
    }
    ::unlink(socket.c_str());
    // bind does not replace an existing file, hence the unlink before this second try.
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  }
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    return base::fail(fmt::format("cannot listen on {}: {}", socket.string(), std::strerror(e)));
  }
  return fd;
}

// The caller keeps ownership of the connection and closes it, whatever the result.
base::Result<std::pair<std::vector<std::string>, std::string>> read_hand_over(int connection) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the peer connected; nothing the peer writes can
  // change them.
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid())
    return base::fail("refused a hand-over from another user");
  set_timeout(connection, 5);
  std::string buf;
  char chunk[4096];
  while (buf.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail("the hand-over ended early");
    buf.append(chunk, static_cast<std::size_t>(n));
    // Tested after the append, so the buffer can pass the limit by at most one chunk of 4096
    // bytes.
    if (buf.size() > kMaxHandOver) return base::fail("the hand-over is too large");
  }
  buf.resize(buf.find('\n'));
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // fails the next test.
  const auto j = nlohmann::json::parse(buf, nullptr, false);
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array()) return base::fail("malformed hand-over");
  std::vector<std::string> args;
  for (const auto& a : j["args"])
    if (a.is_string()) args.push_back(a.get<std::string>());
  const std::string cwd = j.value("cwd", std::string{});
  // Releases the sender, which is waiting to exit. The result is ignored because the arguments are
  // already complete here.
  write_all(connection, "1");
  return std::make_pair(std::move(args), cwd);
}

SingleInstancePlugin::~SingleInstancePlugin() {
  // The watch goes first, so it never polls a closed descriptor. Removing it also deletes its
  // Watch.
  if (watch_ != 0) g_source_remove(watch_);
  // Set only in the process that owns the socket, so a process that failed to listen does not
  // remove another's file.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
}

base::Status SingleInstancePlugin::setup(App& app, const nlohmann::json&) {
  socket_path_ = single_instance_socket(app.context().identity.identifier);
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  // A failed listen leads to another hand-over, now to the process that won; three rounds keep the
  // start from looping forever.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto handed = hand_to_running_instance(socket_path_, app.args(), cwd);
    if (handed && *handed) {
      // _Exit runs no destructors and flushes no streams, so the log and stdout are written out by
      // hand first.
      flush_logging();
      std::fflush(stdout);
      std::_Exit(0);
    }
    auto fd = listen_single_instance(socket_path_);
    if (fd) {
      listen_fd_ = *fd;
      break;
    }
    // Another process started at the same moment and won the socket; hand over to it.
  }
  // Not fatal: the application starts anyway, but later processes cannot reach it.
  if (listen_fd_ < 0) {
    log::warn(log::kCoreTarget, "single instance: cannot listen on {}", socket_path_.string());
    return {};
  }
  struct Watch {
    SingleInstancePlugin* self;
    App* app;
  };
  watch_ = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, listen_fd_, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        // The accepted socket is blocking, as accept4 does not pass on the listener's non-blocking
        // flag; read_hand_over relies on that with its timeouts.
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return G_SOURCE_CONTINUE;
        AppHandle handle = w->app->handle();
        // Copied here so that the thread does not touch the plugin itself.
        SecondInstanceCallback cb = w->self->callback_;
        // Reading waits on the peer; keep that off the main thread.
        std::thread([conn, handle, cb] {
          auto got = read_hand_over(conn);
          ::close(conn);
          if (!got) return;
          if (got->first.empty()) return;  // a liveness probe of a starting process
          // Posted because the callback works on the App and must not run on this reading thread.
          handle->post([handle, cb, got = std::move(*got)] {
            if (cb) cb(*handle, got.first, got.second);
          });
        }).detach();
        return G_SOURCE_CONTINUE;
      },
      new Watch{this, &app}, [](gpointer p) { delete static_cast<Watch*>(p); });
  return {};
}

}  // namespace framework
