// The table of embedded web-UI assets and the way pages are served from it.
//
// Every file of the web UI lives inside the program as one brotli stream, found through a
// perfect-hash index: a key is hashed once (SipHash-1-3, 128-bit), the hash picks a displacement
// pair, the pair gives the one slot the key can be in, and one key comparison decides. Nothing is
// decompressed until an asset is served. The generator (tools/asset_pack.cpp) writes the table as
// constant arrays plus one blob of compressed bytes; tests build the same table in memory from a
// folder (asset_table_builder.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

// One entry of the asset map: the key ("/index.html"), where its brotli stream lies in the blob
// and the size of the bytes it decodes to (the buffer it is decoded into at once).
struct AssetEntry {
  const char* key;
  std::uint32_t key_size;
  std::uint32_t offset;
  std::uint32_t size;
  std::uint32_t raw_size;
};

// The inline-script hashes of one HTML page ("'sha256-...'" texts).
struct PageHashes {
  const char* key;
  std::uint32_t key_size;
  const char* const* hashes;
  std::uint32_t count;
};

// Plain constant data, so that generated tables need no dynamic initialisation.
struct AssetTableData {
  std::uint64_t hash_key;
  const std::uint32_t* displacements;  // two numbers (d1, d2) per pair
  std::uint32_t displacement_pairs;
  const AssetEntry* entries;  // in slot order
  std::uint32_t entry_count;
  const unsigned char* blob;
  const char* const* script_hashes;  // one per ".js" key, in byte order of the keys
  std::uint32_t script_hash_count;
  const std::uint32_t* page_displacements;
  std::uint32_t page_displacement_pairs;
  const PageHashes* pages;
  std::uint32_t page_count;
};

// Slot of `key` in a perfect-hash index of `entries` slots with the given displacement pairs.
std::uint32_t phf_slot(std::uint64_t hash_key, const std::uint32_t* displacements,
                       std::uint32_t pairs, std::uint32_t entries, std::string_view key);

class AssetTable {
 public:
  explicit AssetTable(const AssetTableData& data) : data_(data) {}

  // The stored entry for exactly `key` (case-sensitive bytes), or null.
  const AssetEntry* find(std::string_view key) const;
  // The uncompressed bytes of `key`, or nothing when the key is not in the table or its stream
  // does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  std::vector<std::string_view> keys() const;
  std::vector<std::string_view> script_hashes() const;
  // Inline-script hashes of an HTML page (empty when the page has none or is unknown).
  std::vector<std::string_view> inline_script_hashes(std::string_view page_key) const;
  std::size_t size() const { return data_.entry_count; }
  std::size_t page_hash_count() const { return data_.page_count; }

 private:
  AssetTableData data_;
};

// What the application's URI scheme answers for one request.
struct ServedAsset {
  std::string key;  // the key that was served ("/index.html")
  std::vector<std::uint8_t> bytes;
  std::string_view mime_type;
  std::optional<std::string> content_security_policy;  // only for HTML pages, only with a policy
};

// Serves the request path of the webview: one trailing "/" removed, percent-escapes decoded; then
// the asset itself, the path + ".html", the path + "/index.html" and finally "/index.html", the
// first found. With a policy configured, an HTML page gets it, its script sources extended by the
// table's script hashes and the page's inline-script hashes. Nothing only when not even
// "/index.html" exists.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       const std::optional<std::string>& csp);

std::string percent_decode(std::string_view text);
std::string_view mime_type_for(std::string_view key);
// `csp` with `hashes` added to its script-src directive (a script-src is added when missing).
std::string csp_with_script_hashes(std::string_view csp, std::span<const std::string_view> hashes);

}  // namespace framework
