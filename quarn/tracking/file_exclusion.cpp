/*
 * Decides whether a path, a file size or a file's first bytes keep a file out of change tracking.
 * for_workspace fixes the root and compiles its .gitignore; classify then reduces a path to the
 * part below that root and tries its rules in a fixed order, the first hit giving the reason. The
 * table rules work on text alone, and only the .gitignore step touches the disk. The size and
 * content checks are static and know nothing of the workspace, so a caller has to ask them
 * separately.
 */
#include "quarn/tracking/file_exclusion.h"

#include <sys/stat.h>

#include <array>

#include <fmt/core.h>

#include "base/text.h"
#include "quarn/framework/log.h"

namespace quarn::tracking {

namespace log = framework::log;

namespace {

// Folder names, each compared with one whole path component. The names with a leading dot are
// answered as hidden before this table is looked at; they stay for completeness.
constexpr std::array<std::string_view, 76> kBlacklistedDirectories{
    "node_modules", "bower_components", "jspm_packages", "vendor", "packages", "dist", "build", "out",
    "output", "target", "bin", "obj", "_build", "release", "debug", "coverage", "__snapshots__",
    "__pycache__", "venv", "env", "virtualenv", "site-packages", "pkg", "cmake-build-debug",
    "cmake-build-release", "CMakeFiles", "Pods", "tmp", "temp", "checkpoints", "pretrained", "saved_models",
    "mlruns", "wandb", "_site", ".git", ".svn", ".hg", ".bzr", ".nyc_output", ".next", ".nuxt", ".svelte-kit",
    ".output", ".vercel", ".netlify", ".angular", ".turbo", ".pytest_cache", ".mypy_cache", ".ruff_cache",
    ".tox", ".nox", ".venv", ".env", ".eggs", ".gradle", ".m2", ".mvn", ".dart_tool", ".pub-cache", ".idea",
    ".vscode", ".vs", ".eclipse", ".settings", ".cache", ".parcel-cache", ".webpack", ".rollup.cache",
    ".esbuild", ".sass-cache", ".tmp", ".temp", ".DS_Store", ".quarn",
};
// Python's package metadata folders ("<name>.egg-info") and Sphinx's output below "docs".
constexpr std::string_view kEggInfoSuffix = ".egg-info";
constexpr std::string_view kDocsBuildParent = "docs";
constexpr std::string_view kDocsBuildChild = "_build";

// Endings of a file name, in the order they are tried.
constexpr std::array<std::string_view, 21> kIgnoredPatterns{
    ".swp", ".swo", ".swn", ".tmp", ".temp", ".bak", ".backup", ".orig", "~", "package-lock.json",
    "yarn.lock", "pnpm-lock.yaml", "Cargo.lock", "Gemfile.lock", "poetry.lock", "composer.lock",
    "Pipfile.lock", ".map", ".min.js", ".min.css", ".log",
};

// Extensions in lower case, without the dot.
constexpr std::array<std::string_view, 129> kBinaryExtensions{
    "png", "jpg", "jpeg", "gif", "bmp", "ico", "webp", "svg", "tiff", "tif", "psd", "ai", "eps", "raw", "cr2",
    "nef", "heic", "heif", "avif", "mp3", "wav", "flac", "aac", "ogg", "wma", "m4a", "aiff", "opus", "mp4",
    "avi", "mov", "mkv", "wmv", "flv", "webm", "m4v", "mpeg", "mpg", "zip", "tar", "gz", "rar", "7z", "bz2",
    "xz", "lz", "lzma", "zst", "tgz", "tbz2", "txz", "cab", "iso", "dmg", "exe", "dll", "so", "dylib", "a",
    "o", "obj", "lib", "pdb", "app", "msi", "deb", "rpm", "apk", "ipa", "wasm", "wat", "pdf", "doc", "docx",
    "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "ttf", "otf", "woff", "woff2", "eot", "fon", "db",
    "sqlite", "sqlite3", "mdb", "accdb", "pyc", "pyo", "class", "jar", "war", "ear", "pt", "pth", "onnx",
    "pb", "h5", "hdf5", "keras", "tflite", "ckpt", "safetensors", "bin", "gguf", "ggml", "model", "weights",
    "pkl", "pickle", "joblib", "dat", "pak", "bundle", "asset", "unity3d", "blend", "fbx", "gltf", "glb",
    "usd", "usda", "usdc", "lock",
};

// "." and ".." are navigation, not names, and do not count as hidden; ".a" and "..." do.
bool is_hidden_name(std::string_view name) { return name.size() > 1 && name.front() == '.' && name != ".."; }

// The conversion replaces malformed bytes, so text that equals its own conversion was valid to
// begin with.
bool valid_utf8(std::string_view text) { return base::lossy_utf8(text) == text; }

// Lower case as Unicode maps it, for what can equal a row of the ASCII table: ASCII letters, and
// the Kelvin sign, whose lower case is "k". Other characters stay (no row holds them).
std::string lower_extension(std::string_view ext) {
  std::string out;
  out.reserve(ext.size());
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (ext.substr(i).starts_with("\xE2\x84\xAA")) {
      out.push_back('k');
      // The sign takes three bytes: two are skipped here and the loop's own step skips the third.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The components of a path, "/" and "." left out, in order.
template <class F>
void for_each_component(std::string_view path, F&& fn) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // Without a further slash the part above was the whole rest, and emptying the path ends the
    // loop.
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    // Empty parts come from leading, doubled or trailing slashes: "/a//./b/" yields "a" and "b". A
    // ".." is passed on.
    if (part.empty() || part == ".") continue;
    // A false answer from fn ends the walk early, which classify uses at its first hit.
    if (!fn(part)) return;
  }
}

// The last normal component; empty when the path ends in ".." or has none.
std::string_view file_name_of(std::string_view path) {
  std::string_view last;
  for_each_component(path, [&](std::string_view part) {
    last = part;
    return true;
  });
  // "a/b/" gives "b", while "a/.." names a folder by way of its child and gives nothing.
  return last == ".." ? std::string_view() : last;
}

// The part of `path` below `root`, or nullopt when it does not lie there.
std::optional<std::string_view> below_root(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  if (root.empty()) return std::nullopt;
  if (!path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  // Keeps siblings out: the root "/w/app" must not claim "/w/app2", whose rest begins with "2".
  // The root "/" is exempt because its slash is already consumed, which leaves "etc/x" of
  // "/etc/x".
  if (root != "/") {
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Empty when the path is the root itself.
  return rest;
}

std::string quoted(std::string_view text) { return fmt::format("{:?}", text); }

ExclusionReason reason_of(ExclusionReason::Kind kind, std::string text = {}) {
  ExclusionReason out;
  out.kind = kind;
  out.text = std::move(text);
  return out;
}

ExclusionReason too_large(std::uint64_t size, std::uint64_t limit) {
  ExclusionReason out;
  out.kind = ExclusionReason::Kind::FileTooLarge;
  out.size = size;
  out.limit = limit;
  return out;
}

}  // namespace

std::string debug_text(const ExclusionReason& reason) {
  using K = ExclusionReason::Kind;
  switch (reason.kind) {
    case K::Include: return "Include";
    // Doubled braces are fmt's escape for literal ones.
    case K::FileTooLarge: return fmt::format("FileTooLarge {{ size: {}, limit: {} }}", reason.size, reason.limit);
    case K::BlacklistedDirectory: return fmt::format("BlacklistedDirectory({})", quoted(reason.text));
    case K::BinaryExtension: return fmt::format("BinaryExtension({})", quoted(reason.text));
    case K::BinaryContent: return "BinaryContent";
    case K::GitignoreMatch: return "GitignoreMatch";
    case K::HiddenFile: return "HiddenFile";
    case K::IgnoredPattern: return fmt::format("IgnoredPattern({})", quoted(reason.text));
  }
  return "Include";
}

FileExclusion FileExclusion::for_workspace(const std::string& root) {
  FileExclusion out;
  out.root_ = root;
  // A root of "/" gives "/.gitignore", not a doubled slash.
  const std::string path = root.ends_with('/') ? root + ".gitignore" : root + "/.gitignore";
  struct stat info {};
  // A file that stat cannot find is passed over without a warning, while one that fails to compile
  // is warned about. Both leave gitignore_ empty, and classify then skips its last step.
  if (::stat(path.c_str(), &info) == 0) {
    auto matcher = GitignoreMatcher::from_file(path);
    if (!matcher) {
      log::warn(kFileExclusionTarget, "[FileExclusion] Failed to parse .gitignore: {}", matcher.error().message);
    } else {
      out.gitignore_ = std::move(*matcher);
    }
  }
  if (out.gitignore_) {
    log::info(kFileExclusionTarget, "[FileExclusion] ✅ Loaded .gitignore from {}", root);
  } else {
    log::debug(kFileExclusionTarget, "[FileExclusion] No .gitignore found in {}", root);
  }
  return out;
}

std::optional<ExclusionReason> FileExclusion::classify(std::string_view path) const {
  using K = ExclusionReason::Kind;
  // With the root "/tmp/w", "/tmp/w/a.c" is tested as "a.c" and passes the tables; without a root
  // the same path is excluded by its component "tmp".
  const auto relative = root_.empty() ? std::nullopt : below_root(path, root_);
  const std::string_view tested = relative ? *relative : path;

  // 1. A hidden file name.
  const std::string name = base::lossy_utf8(file_name_of(tested));
  if (is_hidden_name(name)) return reason_of(K::HiddenFile);

  // 2. Every component: hidden, or a listed folder.
  std::optional<ExclusionReason> found;
  std::string_view previous;
  for_each_component(tested, [&](std::string_view part) {
    // A component that is not valid UTF-8 is passed over whole, even with a leading dot. The file
    // name was already tested above in its converted form.
    if (!valid_utf8(part)) return true;
    if (is_hidden_name(part)) {
      found = reason_of(K::HiddenFile);
      return false;
    }
    for (const auto row : kBlacklistedDirectories) {
      // Whole components are compared with case, the last one included: a plain file named "build"
      // is a hit, "builds" is not.
      if (part == row) {
        found = reason_of(K::BlacklistedDirectory, std::string(part));
        return false;
      }
    }
    if ((part.size() > kEggInfoSuffix.size() && part.ends_with(kEggInfoSuffix)) ||
        (previous == kDocsBuildParent && part == kDocsBuildChild)) {
      found = reason_of(K::BlacklistedDirectory, std::string(part));
      return false;
    }
    previous = part;
    return true;
  });
  if (found) return found;

  if (!name.empty()) {
    // 3. A listed ending of the name.
    for (const auto row : kIgnoredPatterns) {
      // The first fitting row wins and is what gets reported: "app.min.js" gives ".min.js", and
      // "my-yarn.lock" gives "yarn.lock".
      if (name.ends_with(row)) return reason_of(K::IgnoredPattern, std::string(row));
    }
    // 4. A binary type by its extension (the text after the last dot, not a leading one).
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
      // Only the last extension counts, so "a.tar.gz" is looked up as "gz". A name that ends in a
      // dot gives an empty text, which equals no row.
      auto ext = lower_extension(std::string_view(name).substr(dot + 1));
      for (const auto row : kBinaryExtensions) {
        if (ext == row) return reason_of(K::BinaryExtension, std::move(ext));
      }
    }
  }

  // 5. The workspace's ".gitignore", for the path itself.
  if (gitignore_ && relative && !relative->empty()) {
    struct stat info {};
    const std::string p(path);
    // The full path is needed here, since the relative one would be resolved against the process's
    // working directory. When stat fails, as for a deleted path, the matcher is asked as if for a
    // file.
    const bool is_dir = ::stat(p.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (gitignore_->match(*relative, is_dir) == GitignoreMatcher::Verdict::ignored) {
      return reason_of(K::GitignoreMatch);
    }
  }
  return std::nullopt;
}

ExclusionReason FileExclusion::check_file_size(std::uint64_t size) {
  using K = ExclusionReason::Kind;
  // The larger limit goes first because such a size exceeds both: 2000000 bytes report the limit
  // 1048576, 300000 report 262144, and exactly 262144 pass.
  if (size > kHardSizeLimit) return too_large(size, kHardSizeLimit);
  if (size > kSoftSizeLimit) return too_large(size, kSoftSizeLimit);
  return reason_of(K::Include);
}

bool FileExclusion::is_binary_content(std::string_view content) {
  // Bounds the cost for large content; a NUL byte after the first 512 bytes goes unseen.
  const std::string_view sample = content.substr(0, std::min(content.size(), kSniffSample));
  if (sample.empty()) return false;
  std::size_t control = 0;
  for (const char ch : sample) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0x00) return true;
    // Tab, line feed and carriage return are left out because plain text has them. Bytes from 0x80
    // up do not count either, so UTF-8 text in other scripts stays text.
    if ((c >= 0x01 && c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F) ++control;
  }
  // The division is a whole-number one: a full sample of 512 bytes tolerates 51 control bytes and
  // turns binary at 52, while a sample under 10 bytes tolerates none.
  return control > sample.size() / 10;
}

}  // namespace quarn::tracking
