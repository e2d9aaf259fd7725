// Fixtures of the updater's tests: temp folders, files, and minisign keys and signatures made by
// Debian's minisign program.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace quarn::updater::testing {

namespace fs = std::filesystem;

// mkdtemp replaces the six X's in place, so they must end the pattern and the string must be
// writable. The caller removes the folder.
inline fs::path temp_dir(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / ("quarn-updater-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(pattern);
}

// The stream closes on return, so a program started next sees the whole file.
inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the raw status of std::system: 0 means success, other values are not plain exit codes.
inline int sh(const std::string& command) { return std::system(command.c_str()); }

// Keeps spaces and shell characters literal; the path must not contain a single quote.
inline std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// One minisign key pair without a password.
struct SigningKey {
  fs::path dir;
  fs::path secret;
  fs::path public_file;

  static SigningKey make(const fs::path& dir) {
    SigningKey k{dir, dir / "key.sec", dir / "key.pub"};
    fs::create_directories(dir);
    // -W makes a key without a password, so signing never waits for input; -f overwrites an
    // existing pair.
    int rc = sh("minisign -G -W -f -p " + quote(k.public_file) + " -s " + quote(k.secret) + " >/dev/null 2>&1");
    if (rc != 0) throw std::runtime_error("minisign -G failed (is Debian's minisign installed?)");
    return k;
  }
  std::string public_text() const { return read_file(public_file); }
  // The .minisig text of `data`.
  std::string sign(const std::string& data) const {
    // Fixed names: each call replaces the last artifact, and the latest data stays on disk for
    // tests that sign it again.
    const fs::path file = dir / "artifact", sig = dir / "artifact.minisig";
    write_file(file, data);
    int rc = sh("minisign -S -s " + quote(secret) + " -m " + quote(file) + " -x " + quote(sig) +
                " -t 'quarn test release' >/dev/null 2>&1");
    if (rc != 0) throw std::runtime_error("minisign -S failed");
    return read_file(sig);
  }
};

// Runs a coroutine to its end on this thread. ctx.run must come before get, which would otherwise
// wait forever; an exception from the coroutine is rethrown by get.
template <class Awaitable>
auto run_coro(Awaitable aw) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(aw), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

}  // namespace quarn::updater::testing
