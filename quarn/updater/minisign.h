// Checking minisign signatures (Ed25519 over the BLAKE2b-512 hash of the file, the "ED" form, and
// the signature over the trusted comment) with libsodium. Signatures of the legacy "Ed" form,
// which sign the whole file unhashed, are refused.
//
// A public key is accepted as the text of a minisign public-key file, as that text in standard
// Base64 (the form of the updater setting), or as the key line alone. A signature is accepted as
// the text of a .minisig file or as that text in standard Base64.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarn::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

base::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Success when `signature` is a valid signature of `data` under `key`; otherwise the reason.
base::Status verify_minisign(std::string_view data, std::string_view signature, const MinisignPublicKey& key);

}  // namespace quarn::updater
