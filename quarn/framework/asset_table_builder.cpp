/*
 * Packs a set of files into one blob of brotli streams and builds a perfect-hash index over their
 * keys, so that a key leads straight to one slot. Assets and pages with inline scripts get
 * separate indexes under one shared hash key, and a failed placement in either moves the search on
 * to the next key. Entries and streams are then laid out in slot order, not in key order. The
 * table's raw pointers are set last, once the vectors they point into have stopped growing.
 */
#include "quarn/framework/asset_table_builder.h"

#include <brotli/encode.h>
#include <fmt/core.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <system_error>

#include "quarn/framework/siphash.h"

namespace framework {
namespace {

// The average bucket size. A higher value shrinks the displacement table but makes a free place
// for a whole bucket harder to find.
constexpr std::size_t kKeysPerPair = 5;

// Advances the caller's state by a fixed step and mixes the result, so repeated calls on one state
// give a repeatable sequence of well-spread keys.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Only `text` is folded to lower case, so `word` must already be lower case or it never matches.
bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[pos + i]) != word[i]) return false;
  return true;
}

std::size_t ifind(std::string_view text, std::string_view word, std::size_t from) {
  // The bound is written as a sum because `text.size() - word.size()` would wrap around for a text
  // shorter than the word.
  for (std::size_t i = from; i + word.size() <= text.size(); ++i)
    if (iequals_at(text, i, word)) return i;
  return std::string_view::npos;
}

}  // namespace

base::Result<std::vector<AssetSource>> collect_assets(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec))
    return base::fail(fmt::format("asset folder {} does not exist", root.string()));
  std::vector<AssetSource> out;
  // The walk reports errors through `ec` instead of throwing. A failed step ends the loop, and the
  // check after it turns the error into a failure rather than a short list.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    AssetSource src;
    // `generic_string` puts "/" between the parts on every platform: css/a.css below the root
    // becomes "/css/a.css".
    src.key = "/" + std::filesystem::relative(it->path(), root, ec).generic_string();
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return base::fail(fmt::format("cannot read {}", it->path().string()));
    src.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    out.push_back(std::move(src));
  }
  if (ec) return base::fail(fmt::format("cannot walk {}: {}", root.string(), ec.message()));
  // Directory order is unspecified, so sorting is what makes the same folder give the same list.
  std::ranges::sort(out, {}, &AssetSource::key);
  return out;
}

// Hash and displace: `g` puts each key in a bucket, and each bucket then looks for a pair (d1, d2)
// that sends all its keys to free slots. With as many slots as keys, success leaves no slot empty.
// A lookup has to split the hash and compute the slot exactly as here.
base::Result<PhfIndex> build_phf_with_key(const std::vector<std::string>& keys,
                                          std::uint64_t hash_key) {
  PhfIndex index;
  index.hash_key = hash_key;
  const std::size_t n = keys.size();
  // No keys is a success with empty vectors, which also keeps the division by `pairs` below from
  // seeing zero. A set of assets without inline scripts takes this path for its pages.
  if (n == 0) return index;
  // Rounds up, so 11 keys give (11 + 4) / 5 = 3 pairs.
  const std::size_t pairs = (n + kKeysPerPair - 1) / kKeysPerPair;
  const auto table_len = static_cast<std::uint32_t>(n);

  struct Hashes {
    std::uint32_t g, f1, f2;
  };
  std::vector<Hashes> hashes(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Hash128 h = siphash13_128(0, hash_key, keys[i]);
    hashes[i] = {static_cast<std::uint32_t>(h.lo >> 32), static_cast<std::uint32_t>(h.lo),
                 static_cast<std::uint32_t>(h.hi)};
  }
  std::vector<std::vector<std::uint32_t>> buckets(pairs);
  for (std::size_t i = 0; i < n; ++i)
    buckets[hashes[i].g % pairs].push_back(static_cast<std::uint32_t>(i));
  std::vector<std::size_t> order(pairs);
  std::iota(order.begin(), order.end(), 0);
  // Big buckets are the hardest to fit, so they go first while most slots are free. The stable
  // sort keeps equal sizes in bucket order, which makes the result repeatable.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  constexpr std::uint32_t kFree = 0xffffffffU;
  std::vector<std::uint32_t> slots(n, kFree);
  // Holds the number of the last try that claimed each slot, so a new try needs no clearing.
  // `generation` is raised before its first use, so the initial zeros never count as claimed.
  std::vector<std::uint64_t> try_gen(n, 0);
  std::uint64_t generation = 0;
  index.displacements.assign(2 * pairs, 0);
  std::vector<std::uint32_t> placed;
  for (const std::size_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool done = false;
    for (std::uint32_t d1 = 0; d1 < table_len && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < table_len && !done; ++d2) {
        ++generation;
        placed.clear();
        bool ok = true;
        for (const std::uint32_t k : bucket) {
          // The sum wraps at 32 bits before the remainder is taken, so a lookup needs the same
          // width. With 5 slots, d1 = 1, d2 = 3, f1 = 7 and f2 = 4, the sum is 14 and the slot is
          // 4.
          const std::uint32_t slot = (d2 + hashes[k].f1 * d1 + hashes[k].f2) % table_len;
          // A slot is refused if an earlier bucket owns it or if another key of this bucket took
          // it in the same try.
          if (slots[slot] != kFree || try_gen[slot] == generation) {
            ok = false;
            break;
          }
          try_gen[slot] = generation;
          placed.push_back(slot);
        }
        if (!ok) continue;
        // Slots are written only once the whole bucket fits, so a failed try leaves nothing to
        // undo.
        for (std::size_t j = 0; j < bucket.size(); ++j) slots[placed[j]] = bucket[j];
        index.displacements[2 * b] = d1;
        index.displacements[2 * b + 1] = d2;
        done = true;
      }
    }
    // Two keys with equal hashes share a bucket and collide under every pair, so the search can
    // run out. The caller then tries another hash key.
    if (!done) return base::fail("no displacement found for this hash key");
  }
  index.slots = std::move(slots);
  return index;
}

std::string sha256_source_hash(const void* bytes, std::size_t size) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, static_cast<const unsigned char*>(bytes), size);
  // The length macro counts the terminating zero that the formatting below relies on: 32 digest
  // bytes give 44 characters plus one.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return fmt::format("'sha256-{}'", b64);
}

// The text between the tags is returned byte for byte, untrimmed, because a hash made from it
// matches only the exact script text.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = ifind(html, "<script", pos)) != std::string_view::npos) {
    const std::size_t after_name = pos + 7;
    // The name must end here, so that a longer one such as "<scripts" is passed over.
    if (after_name < html.size() && html[after_name] != '>' && html[after_name] != ' ' &&
        html[after_name] != '\t' && html[after_name] != '\n' && html[after_name] != '\r') {
      pos = after_name;
      continue;
    }
    const std::size_t tag_end = html.find('>', after_name);
    if (tag_end == std::string_view::npos) break;
    const std::string_view attrs = html.substr(after_name, tag_end - after_name);
    bool has_src = false;
    for (std::size_t i = 0; (i = ifind(attrs, "src", i)) != std::string_view::npos; i += 3) {
      // Requiring white space before the name and "=" after it rules out "data-src=" and
      // "srcset=", which also contain "src".
      const bool start_ok = i == 0 || attrs[i - 1] == ' ' || attrs[i - 1] == '\t' ||
                            attrs[i - 1] == '\n' || attrs[i - 1] == '\r';
      std::size_t j = i + 3;
      while (j < attrs.size() && (attrs[j] == ' ' || attrs[j] == '\t')) ++j;
      if (start_ok && j < attrs.size() && attrs[j] == '=') has_src = true;
    }
    const std::size_t close = ifind(html, "</script", tag_end + 1);
    if (close == std::string_view::npos) break;
    if (!has_src) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    // Skips the 8 characters of "</script", so a "<script" inside a script's own text is never
    // taken for another element.
    pos = close + 8;
  }
  return out;
}

// Call this again after changing a public member, since growth can move the storage the views
// point to. Moving the whole table keeps them valid, because the vectors hand over their heap
// buffers unchanged.
void BuiltAssetTable::bind() {
  entries_.clear();
  for (std::size_t i = 0; i < keys.size(); ++i)
    entries_.push_back({keys[i].c_str(), static_cast<std::uint32_t>(keys[i].size()), offsets[i],
                        sizes[i], raw_sizes[i]});
  script_hash_ptrs_.clear();
  for (const auto& h : script_hashes) script_hash_ptrs_.push_back(h.c_str());
  page_hash_ptrs_.clear();
  pages_.clear();
  for (const auto& list : page_hashes) {
    auto& ptrs = page_hash_ptrs_.emplace_back();
    for (const auto& h : list) ptrs.push_back(h.c_str());
  }
  // A separate loop, run after the pointer lists are complete, so the `data()` addresses stored
  // here are final.
  for (std::size_t i = 0; i < page_keys.size(); ++i)
    pages_.push_back({page_keys[i].c_str(), static_cast<std::uint32_t>(page_keys[i].size()),
                      page_hash_ptrs_[i].data(),
                      static_cast<std::uint32_t>(page_hash_ptrs_[i].size())});
  data_ = AssetTableData{hash_key,
                         displacements.data(),
                         static_cast<std::uint32_t>(displacements.size() / 2),
                         entries_.data(),
                         static_cast<std::uint32_t>(entries_.size()),
                         blob.data(),
                         script_hash_ptrs_.data(),
                         static_cast<std::uint32_t>(script_hash_ptrs_.size()),
                         page_displacements.data(),
                         static_cast<std::uint32_t>(page_displacements.size() / 2),
                         pages_.data(),
                         static_cast<std::uint32_t>(pages_.size())};
}

base::Result<BuiltAssetTable> build_asset_table(std::vector<AssetSource> sources,
                                                const AssetBuildOptions& options) {
  if (sodium_init() < 0) return base::fail("libsodium cannot be initialised");
  std::ranges::sort(sources, {}, &AssetSource::key);
  // After the sort, equal keys are neighbours. They must be refused here because no hash key could
  // ever separate them.
  for (std::size_t i = 1; i < sources.size(); ++i)
    if (sources[i].key == sources[i - 1].key)
      return base::fail(fmt::format("duplicate asset key {}", sources[i].key));

  std::vector<std::string> keys;
  std::vector<std::string> page_keys;
  std::vector<std::vector<std::string>> page_hash_lists;
  BuiltAssetTable out;
  for (const auto& s : sources) {
    keys.push_back(s.key);
    // The hash covers the raw bytes, not the brotli stream stored below.
    if (s.key.ends_with(".js")) out.script_hashes.push_back(sha256_source_hash(s.bytes.data(), s.bytes.size()));
    if (options.inline_hashes && mime_type_for(s.key) == "text/html") {
      std::vector<std::string> hashes;
      const std::string_view html(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
      for (const auto& script : inline_scripts(html))
        hashes.push_back(sha256_source_hash(script.data(), script.size()));
      if (!hashes.empty()) {
        page_keys.push_back(s.key);
        page_hash_lists.push_back(std::move(hashes));
      }
    }
  }

  // Both maps share one hash key, so search keys until both index.
  std::uint64_t rng = options.seed;
  PhfIndex assets, pages;
  bool found = false;
  // The same seed and keys give the same sequence of hash keys, so a build can be repeated. Both
  // indexes must succeed in one attempt; an asset index whose page index fails is dropped.
  for (int attempt = 0; attempt < 64 && !found; ++attempt) {
    const std::uint64_t key = splitmix64(rng);
    auto a = build_phf_with_key(keys, key);
    if (!a) continue;
    auto p = build_phf_with_key(page_keys, key);
    if (!p) continue;
    assets = std::move(*a);
    pages = std::move(*p);
    found = true;
  }
  if (!found) return base::fail("no perfect hash found for the asset keys");

  out.hash_key = assets.hash_key;
  out.displacements = assets.displacements;
  for (const std::uint32_t src : assets.slots) {
    const auto& s = sources[src];
    std::size_t cap = BrotliEncoderMaxCompressedSize(s.bytes.size());
    // The bound is 0 when it does not fit in a `size_t`, so a size with some headroom is used
    // instead.
    if (cap == 0) cap = s.bytes.size() + 1024;
    std::vector<std::uint8_t> buf(cap);
    std::size_t produced = buf.size();
    if (!BrotliEncoderCompress(options.quality, 22, BROTLI_MODE_GENERIC, s.bytes.size(),
                               s.bytes.data(), &produced, buf.data()))
      return base::fail(fmt::format("brotli cannot compress {}", s.key));
    out.keys.push_back(s.key);
    // Taken before the stream is appended: streams of 100 and 40 bytes get offsets 0 and 100.
    // Offsets are 32 bits wide, so the blob has to stay below 4 GiB.
    out.offsets.push_back(static_cast<std::uint32_t>(out.blob.size()));
    out.sizes.push_back(static_cast<std::uint32_t>(produced));
    out.raw_sizes.push_back(static_cast<std::uint32_t>(s.bytes.size()));
    out.blob.insert(out.blob.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(produced));
  }
  out.page_displacements = pages.displacements;
  for (const std::uint32_t src : pages.slots) {
    out.page_keys.push_back(page_keys[src]);
    out.page_hashes.push_back(page_hash_lists[src]);
  }
  out.bind();
  return out;
}

}  // namespace framework
