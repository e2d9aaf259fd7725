// Builds an asset table (asset_table.h) from the files of a folder: keys, brotli streams with a
// 22-bit window, script hashes, the inline-script hashes of each HTML page, and a perfect-hash
// index under which every key has a slot of its own. Used at build time by the asset generator and
// at test time to build tables from small fixture folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarn/framework/asset_table.h"

namespace framework {

struct AssetSource {
  std::string key;  // "/" + path inside the folder, "/" as separator
  std::vector<std::uint8_t> bytes;
};

// Every regular file below `root`, keyed as the table keys it, in byte order of the keys.
base::Result<std::vector<AssetSource>> collect_assets(const std::filesystem::path& root);

// A perfect-hash index over `keys`: `slots[i]` is the index into `keys` of the key in slot i.
struct PhfIndex {
  std::uint64_t hash_key = 0;
  std::vector<std::uint32_t> displacements;  // two per pair, one pair per five keys rounded up
  std::vector<std::uint32_t> slots;
};

// Index under a fixed hash key; fails when no displacement pairs are found for it.
base::Result<PhfIndex> build_phf_with_key(const std::vector<std::string>& keys,
                                          std::uint64_t hash_key);

// The table owning its storage; `data()` views into it and stays valid while this lives.
class BuiltAssetTable {
 public:
  BuiltAssetTable() = default;
  BuiltAssetTable(BuiltAssetTable&&) = default;
  BuiltAssetTable& operator=(BuiltAssetTable&&) = default;
  // data() points into the members, which a copy would not carry along.
  BuiltAssetTable(const BuiltAssetTable&) = delete;
  BuiltAssetTable& operator=(const BuiltAssetTable&) = delete;

  const AssetTableData& data() const { return data_; }
  AssetTable table() const { return AssetTable(data_); }

  // What the generator writes out.
  std::uint64_t hash_key = 0;
  std::vector<std::uint32_t> displacements;
  std::vector<std::string> keys;  // slot order
  std::vector<std::uint32_t> offsets, sizes, raw_sizes;
  std::vector<std::uint8_t> blob;
  std::vector<std::string> script_hashes;
  std::vector<std::uint32_t> page_displacements;
  std::vector<std::string> page_keys;  // slot order
  std::vector<std::vector<std::string>> page_hashes;

  void bind();  // (re)points data() at the members

 private:
  AssetTableData data_{};
  std::vector<AssetEntry> entries_;
  std::vector<const char*> script_hash_ptrs_;
  std::vector<std::vector<const char*>> page_hash_ptrs_;
  std::vector<PageHashes> pages_;
};

struct AssetBuildOptions {
  int quality = 9;             // brotli quality 0..11
  bool inline_hashes = true;   // hash the inline scripts of HTML pages (needed with a policy)
  std::uint64_t seed = 0x5157'4152'4e5f'5048ULL;  // first hash key tried; the search is deterministic
};

base::Result<BuiltAssetTable> build_asset_table(std::vector<AssetSource> sources,
                                                const AssetBuildOptions& options = {});

// "'sha256-" + standard padded Base64 of the SHA-256 of `bytes` + "'".
std::string sha256_source_hash(const void* bytes, std::size_t size);

// The text of every inline <script> element of an HTML page (those without a src attribute).
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace framework
