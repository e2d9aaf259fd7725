// A loopback HTTP/1.1 server for the updater's tests: answers each path with bytes set by the test,
// written as they are (so a test can declare a length and send less), and closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quarn::updater::testing {

// Listens on a loopback port and answers one connection at a time on its own thread. routes_ and
// hits_ are shared between that thread and the test, so they are touched only under mutex_.
class TestServer {
 public:
  TestServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The port in addr was zero at bind, so the kernel chose a free one; reading it back gives
    // url() the number to use.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    // Set before the shutdown, so that when accept4 fails in serve() the loop sees the flag and
    // returns instead of trying again.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // A 200 reply with a correct length.
  void ok(const std::string& path, const std::string& body) {
    raw(path, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  // Replaces an earlier reply for the same path, so a test can change what the service says
  // between two commands.
  void raw(const std::string& path, std::string reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }
  // Counts requests for the path, including those answered with 404; a path never asked for gives
  // 0.
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string request;
      char buf[4096];
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string path;
      if (auto sp = request.find(' '); sp != std::string::npos) {
        auto end = request.find(' ', sp + 1);
        path = request.substr(sp + 1, end - sp - 1);
      }
      std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      {
        std::lock_guard lock(mutex_);
        ++hits_[path];
        if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
      }
      std::size_t done = 0;
      while (done < reply.size()) {
        // MSG_NOSIGNAL turns a client that hangs up early into an error here instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = ::send(c, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      // Drains the connection until the client closes it; closing with unread bytes could reset
      // the connection and lose the end of the reply.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> routes_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};

}  // namespace quarn::updater::testing
