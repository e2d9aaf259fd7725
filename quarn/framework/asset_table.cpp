/*
 * Turns a webview request path into the bytes, MIME type and content security policy that answer
 * it. The path is decoded into a short list of candidate keys; each is looked up through a
 * perfect-hash slot and one key comparison, and the first whose brotli stream decodes is served.
 * For HTML the policy then gains the script hashes of the table and of the page actually served.
 * The table is constant data that is only read here, and the views handed out point into it rather
 * than owning their text.
 */
#include "quarn/framework/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "quarn/framework/siphash.h"

namespace framework {

// One 128-bit hash supplies three 32-bit numbers: g picks the displacement pair, f1 and f2 are
// mixed with it. With 2 pairs and 5 entries, g = 7 picks pair 1; d1 = 3, d2 = 1, f1 = 4, f2 = 10
// give 23 % 5 = slot 3. Both counts must be non-zero, and the displacements must have been
// computed with this same split of the hash.
std::uint32_t phf_slot(std::uint64_t hash_key, const std::uint32_t* displacements,
                       std::uint32_t pairs, std::uint32_t entries, std::string_view key) {
  const Hash128 h = siphash13_128(0, hash_key, key);
  const auto g = static_cast<std::uint32_t>(h.lo >> 32);
  const auto f1 = static_cast<std::uint32_t>(h.lo);
  const auto f2 = static_cast<std::uint32_t>(h.hi);
  const std::uint32_t pair = g % pairs;
  const std::uint32_t d1 = displacements[2 * pair];
  const std::uint32_t d2 = displacements[2 * pair + 1];
  // Unsigned 32-bit arithmetic wraps, which is the modulo 2^32 the index is defined with.
  return (d2 + f1 * d1 + f2) % entries;
}

const AssetEntry* AssetTable::find(std::string_view key) const {
  // An empty index has no slot, and its zero counts would be divisors in phf_slot.
  if (data_.entry_count == 0 || data_.displacement_pairs == 0) return nullptr;
  const std::uint32_t slot = phf_slot(data_.hash_key, data_.displacements,
                                      data_.displacement_pairs, data_.entry_count, key);
  const AssetEntry& e = data_.entries[slot];
  // A key that is not in the table still hashes to a valid slot, so only this comparison tells it
  // from the entry stored there.
  if (std::string_view(e.key, e.key_size) != key) return nullptr;
  return &e;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (e == nullptr) return std::nullopt;

  // Decoded at once into a buffer of the entry's decoded size: a stream that would need more room,
  // or ends short of it, does not decode.
  std::vector<std::uint8_t> out(e->raw_size);
  // In: the room in the buffer. Out: the bytes written, which is how a stream that ends short is
  // noticed.
  std::size_t produced = out.size();
  if (BrotliDecoderDecompress(e->size, data_.blob + e->offset, &produced, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      produced != out.size())
    return std::nullopt;
  return out;
}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> out;
  out.reserve(data_.entry_count);
  for (std::uint32_t i = 0; i < data_.entry_count; ++i)
    out.emplace_back(data_.entries[i].key, data_.entries[i].key_size);
  return out;
}

std::vector<std::string_view> AssetTable::script_hashes() const {
  // Unlike the keys, the hashes have no stored size; each view's length is found from the
  // terminating NUL.
  return {data_.script_hashes, data_.script_hashes + data_.script_hash_count};
}

std::vector<std::string_view> AssetTable::inline_script_hashes(std::string_view page_key) const {
  if (data_.page_count == 0 || data_.page_displacement_pairs == 0) return {};
  // The page index shares the hash key with the asset index but has its own displacements and slot
  // count.
  const std::uint32_t slot = phf_slot(data_.hash_key, data_.page_displacements,
                                      data_.page_displacement_pairs, data_.page_count, page_key);
  const PageHashes& p = data_.pages[slot];
  if (std::string_view(p.key, p.key_size) != page_key) return {};
  return {p.hashes, p.hashes + p.count};
}

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again. A "%" without two hex
// digits after it stays as it is, and "+" is not turned into a space.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  }};
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
  // slash at 5, so the file has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(key.substr(dot));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) {
    // Lowers ASCII letters only, independent of the locale, so ".PNG" matches ".png".
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

std::string csp_with_script_hashes(std::string_view csp, std::span<const std::string_view> hashes) {
  std::string extra;
  for (const auto h : hashes) {
    extra += ' ';
    extra += h;
  }
  // Directives are separated by ";"; find the one whose name is exactly script-src.
  std::size_t pos = 0;
  while (pos <= csp.size()) {
    std::size_t end = csp.find(';', pos);
    if (end == std::string_view::npos) end = csp.size();
    std::size_t name_start = csp.find_first_not_of(" \t", pos);
    // Blank segments, as in ";;" or after a final ";", have no name and are passed over.
    if (name_start != std::string_view::npos && name_start < end) {
      std::size_t name_end = csp.find_first_of(" \t;", name_start);
      if (name_end == std::string_view::npos || name_end > end) name_end = end;
      // The whole name is compared, so "script-src-elem" does not match.
      if (csp.substr(name_start, name_end - name_start) == "script-src") {
        std::size_t insert_at = end;
        // Steps back over trailing blanks so the hashes follow the last source directly:
        // "script-src 'self' ; img-src *" keeps its " ;" after them.
        while (insert_at > name_end && (csp[insert_at - 1] == ' ' || csp[insert_at - 1] == '\t'))
          --insert_at;
        std::string out(csp.substr(0, insert_at));
        out += extra;
        out += csp.substr(insert_at);
        return out;
      }
    }
    // After the last directive this is one past the size, which ends the loop.
    pos = end + 1;
  }
  // No script-src was found. Trailing separators go first, so that "default-src 'self'; " does not
  // end up with two; an empty policy becomes just the new directive.
  std::string out(csp);
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
  if (!out.empty()) out += "; ";
  out += "script-src 'self'";
  out += extra;
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       const std::optional<std::string>& csp) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  // Done after decoding, because the candidates below put the leading slash back themselves.
  if (!path.empty() && path.front() == '/') path.erase(0, 1);

  std::vector<std::string> candidates;
  if (path.empty()) {
    candidates.emplace_back("/index.html");
  } else {
    // "/docs/" arrives here as "docs" and tries "/docs", "/docs.html", "/docs/index.html", then
    // "/index.html". An unknown path therefore gets the start page, not an error.
    candidates.push_back("/" + path);
    candidates.push_back("/" + path + ".html");
    candidates.push_back("/" + path + "/index.html");
    candidates.emplace_back("/index.html");
  }
  for (const auto& key : candidates) {
    auto bytes = table.get(key);
    // A stream that does not decode counts as missing too, and the next candidate is tried.
    if (!bytes) continue;
    ServedAsset out;
    out.key = key;
    out.bytes = std::move(*bytes);
    out.mime_type = mime_type_for(key);
    if (csp && out.mime_type == "text/html") {
      std::vector<std::string_view> hashes = table.script_hashes();
      // Looked up by the key served, not the path requested, so a fallback to "/index.html"
      // carries that page's own hashes.
      for (const auto h : table.inline_script_hashes(key)) hashes.push_back(h);
      out.content_security_policy = csp_with_script_hashes(*csp, hashes);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace framework
