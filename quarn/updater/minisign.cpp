/*
 * Turns minisign key and signature texts into raw bytes and checks them with libsodium. Both entry
 * points first make sure the library is initialised, then pass their input through file_text,
 * which settles whether it is plain or Base64, and through lines and base64_decode for the
 * fixed-size binary fields. A caller parses the key once and hands it to verify_minisign, which
 * checks structure, algorithm and key id before it hashes the data. Two signatures must then hold:
 * one over the hash, one binding the trusted comment to the first.
 */
#include "quarn/updater/minisign.h"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace quarn::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 1 when the library was already initialised, so any value from 0 up counts as
// ready. The static keeps the first answer, a failure included, for the life of the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  text = trim(text);
  // Room for the largest decoding: 7 characters give 7 / 4 * 3 + 3 = 6 bytes, enough for the 5
  // they can hold.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success, so trailing text is caught by comparing that pointer with the end of the input.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// last line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The text of a minisign file: as given when it starts with its untrusted comment, else decoded
// from Base64.
std::optional<std::string> file_text(std::string_view given) {
  given = trim(given);
  // A space and a colon are not Base64 characters, so this prefix cannot be mistaken for encoded
  // text.
  if (given.starts_with(kUntrusted)) return std::string(given);
  auto decoded = base64_decode(given);
  if (!decoded) return std::nullopt;
  std::string text(decoded->begin(), decoded->end());
  // A bare key line also decodes, but not to a text with this prefix; the empty result sends the
  // key parser to its other branch.
  if (!trim(text).starts_with(kUntrusted)) return std::nullopt;
  return text;
}

// Prints the last byte first, since the key id is stored little-endian: bytes 01 02 become "0201".
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) s += fmt::format("{:02X}", *it);
  return s;
}

}  // namespace

base::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  if (!sodium_ready()) return base::fail("libsodium could not be initialised");
  std::string key_line;
  if (auto file = file_text(text)) {
    auto ls = lines(*file);
    if (ls.size() < 2) return base::fail("the public key file holds no key line");
    // Copied because the views in ls die with the file text at the end of this branch.
    key_line = std::string(trim(ls[1]));
  } else {
    key_line = std::string(trim(text));
  }
  auto bytes = base64_decode(key_line);
  // 42 bytes: 2 of algorithm, 8 of key id, 32 of Ed25519 key.
  if (!bytes || bytes->size() != 42) return base::fail("the public key is not a minisign public key");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return base::fail("the public key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

base::Status verify_minisign(std::string_view data, std::string_view signature, const MinisignPublicKey& key) {
  if (!sodium_ready()) return base::fail("libsodium could not be initialised");
  auto text = file_text(signature);
  if (!text) return base::fail("the signature is not a minisign signature");
  auto ls = lines(*text);
  if (ls.size() < 4 || !ls[2].starts_with(kTrusted)) return base::fail("the signature is not a minisign signature");
  auto sig = base64_decode(ls[1]);
  // 74 bytes: 2 of algorithm, 8 of key id, 64 of signature.
  if (!sig || sig->size() != 74) return base::fail("the signature is not a minisign signature");
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') return base::fail("legacy minisign signatures (not prehashed) are not accepted");
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return base::fail("unsupported minisign signature algorithm");
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return base::fail(fmt::format("the signature was made with another key (key id {}, expected {})",
                                  hex(std::span<const std::uint8_t>(sig->data() + 2, 8)), hex(key.key_id)));
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  const unsigned char* ed = sig->data() + 10;
  if (crypto_sign_verify_detached(ed, digest.data(), digest.size(), key.key.data()) != 0) {
    return base::fail("the signature does not match the file");
  }
  auto global = base64_decode(ls[3]);
  if (!global || global->size() != crypto_sign_BYTES) return base::fail("the signature's trusted comment is not signed");
  std::string_view comment = ls[2].substr(kTrusted.size());
  // The second signature covers the 64 signature bytes followed by the comment without its prefix,
  // so a comment taken from another signature fails here.
  std::vector<std::uint8_t> signed_comment(ed, ed + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0) {
    return base::fail("the signature of the trusted comment does not verify");
  }
  return {};
}

}  // namespace quarn::updater
