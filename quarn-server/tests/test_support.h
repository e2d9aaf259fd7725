// Small fixtures made by the tests themselves: scratch folders, archives written with libarchive
// (including entries no honest archive holds), and a way to run a descriptor's awaitable.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarn_server::testing {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    // mkdtemp replaces the X characters in place and creates the folder, so it needs a writable
    // buffer.
    std::string pattern = (fs::temp_directory_path() / "quarn-server-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  ~Scratch() {
    // The error_code overload doesn't report failures by throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  // Creates missing parent folders. The path has to be relative, as an absolute one would replace
  // root_ in the join.
  fs::path write(const fs::path& relative, std::string_view text) const {
    auto path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

 private:
  fs::path root_;
};

// Reads bytes without translation. A missing file gives an empty string, just like an empty one.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink };
  Entry(std::string n, std::string c, Kind k = File, std::string l = {})
      : name(std::move(n)), content(std::move(c)), kind(k), link(std::move(l)) {}
  std::string name;
  std::string content;  // files only
  Kind kind;
  std::string link;  // target of a link
};

// The archive format. Inside Entry the name Kind means the nested enum of entry types instead.
enum class Kind { Zip, TarGz };

inline void make_archive(const fs::path& path, Kind kind, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (kind == Kind::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  archive_write_open_filename(a, path.c_str());
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    // The name goes in as given, so a test can also store paths that an extractor has to refuse.
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0755);
        // The size belongs to the header and has to be set before it is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == Entry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive, such as the directory at the end of a zip, so the file
  // is not complete before this.
  archive_write_close(a);
  archive_write_free(a);
}

// A text as the JSON string that carries it in an error's data.
inline std::string nlohmann_json_string(const std::string& text) { return nlohmann::json(text).dump(); }

// Runs one awaitable to completion on a private event loop.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // Runs the task on this thread until no work is left. It must come before get(), which would
  // otherwise wait for a loop nobody is running; get() also rethrows what the task threw.
  io.run();
  return future.get();
}

}  // namespace quarn_server::testing
