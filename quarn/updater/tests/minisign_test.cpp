/*
 * Checks the parser and verifier against keys and signatures from the real minisign program. One
 * key is read in three forms, and with each the same signature must verify, plain and in Base64,
 * and must fail once the data changes. Legacy and malformed signatures follow.
 */
#include <gtest/gtest.h>

#include "quarn/updater/minisign.h"
#include "quarn/updater/tests/fixtures.h"

namespace quarn::updater {
namespace {

using namespace testing;

// -w0 keeps the output on one line; the decoder accepts no line breaks inside the text.
std::string base64(const fs::path& file) {
  const fs::path out = file.string() + ".b64";
  sh("base64 -w0 " + quote(file) + " > " + quote(out));
  return read_file(out);
}

TEST(Minisign, AcceptsEveryKeyFormAndRefusesLegacySignatures) {
  const fs::path dir = temp_dir("minisign");
  auto key = SigningKey::make(dir);
  const std::string data = "program bytes\n";
  const std::string sig = key.sign(data);
  write_file(dir / "sig.txt", sig);
  const std::string file_text = key.public_text();
  // Still ends in a newline, which the parser trims.
  const std::string key_line = file_text.substr(file_text.find('\n') + 1);
  for (const std::string& form : {file_text, base64(key.public_file), key_line}) {
    auto parsed = parse_minisign_public_key(form);
    ASSERT_TRUE(parsed) << form << ": " << parsed.error().message;
    EXPECT_TRUE(verify_minisign(data, sig, *parsed));
    EXPECT_TRUE(verify_minisign(data, base64(dir / "sig.txt"), *parsed)) << "a Base64 signature";
    EXPECT_FALSE(verify_minisign(data + "x", sig, *parsed));
  }
  ASSERT_EQ(sh("minisign -S -l -s " + quote(key.secret) + " -m " + quote(dir / "artifact") + " -x " +
               quote(dir / "legacy.minisig") + " >/dev/null 2>&1"),
            0);
  auto parsed = parse_minisign_public_key(file_text);
  auto legacy = verify_minisign(read_file(dir / "artifact"), read_file(dir / "legacy.minisig"), *parsed);
  ASSERT_FALSE(legacy);
  EXPECT_NE(legacy.error().message.find("legacy"), std::string::npos);
  // The last text has four lines and the right prefixes, but "AAAA" decodes to 3 bytes, not 74.
  for (const char* bad : {"", "untrusted comment: x\n", "not base64 at all!", "untrusted comment: a\nAAAA\ntrusted comment: b\nAAAA\n"}) {
    EXPECT_FALSE(verify_minisign(data, bad, *parsed)) << bad;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quarn::updater
