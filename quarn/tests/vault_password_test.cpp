// The secret store's key: keyring first when one runs, else the private file; a key left in the
// file moves into the keyring. The keyring here is an in-memory stand-in with the same contract.
#include "quarn/vault_password.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// An item is found only when the whole attribute map is equal, so two installations whose
// attributes differ never share a secret.
class FakeKeyring final : public framework::Keyring {
 public:
  bool running = true;
  bool store_fails = false;
  std::map<std::map<std::string, std::string>, std::string> items;

  bool available() override { return running; }
  base::Result<std::optional<std::string>> lookup(const std::map<std::string, std::string>& a) override {
    auto it = items.find(a);
    // Nothing stored is a successful lookup holding no value, which keeps it apart from a failed
    // lookup.
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  base::Result<void> store(const std::map<std::string, std::string>& a, const std::string&, const std::string& s) override {
    // Refuses before touching items, so a test can prove that a failed store left nothing behind.
    if (store_fails) return base::fail("locked");
    items[a] = s;
    return {};
  }
};

class VaultPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable takes precedence over keyring and file, so a value inherited from the caller's
    // shell would decide these tests.
    unsetenv("QUARN_VAULT_PASSWORD");
    // Process id and test name keep parallel runs apart. The folder is only cleared, not created,
    // so vault_password has to cope with its absence.
    dir = fs::temp_directory_path() / ("quarn-vault-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path file() const { return dir / "vault-password"; }
  fs::path dir;
};

TEST_F(VaultPassword, KeyringRunningKeepsTheKeyThereAndWritesNoFile) {
  FakeKeyring keyring;
  auto first = quarn::vault_password(dir, &keyring);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 18u);
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_EQ(keyring.items.size(), 1u);
  EXPECT_EQ(keyring.items.begin()->first.at("install"), dir.string());
  EXPECT_EQ(*quarn::vault_password(dir, &keyring), *first);
  // Another installation gets its own key.
  auto other = quarn::vault_password(dir / "other", &keyring);
  EXPECT_NE(*other, *first);
}

TEST_F(VaultPassword, WithoutKeyringTheKeyIsAPrivateFile) {
  // The first round has no running keyring; the second has one that runs but refuses to store.
  // Both must end in the same private file.
  for (bool running : {false, true}) {
    FakeKeyring keyring;
    keyring.running = running;
    keyring.store_fails = running;  // a locked keyring also falls back to the file
    fs::remove_all(dir);
    auto first = quarn::vault_password(dir, &keyring);
    ASSERT_TRUE(first) << first.error().message;
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*quarn::vault_password(dir, &keyring), *first);
    EXPECT_EQ(*quarn::vault_password(dir, nullptr), *first);
    EXPECT_TRUE(keyring.items.empty());
  }
}

TEST_F(VaultPassword, AKeyLeftInTheFileMovesIntoTheKeyring) {
  auto old = quarn::vault_password(dir, nullptr);
  ASSERT_TRUE(old);
  ASSERT_TRUE(fs::exists(file()));
  FakeKeyring keyring;
  auto moved = quarn::vault_password(dir, &keyring);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, *old);
  // With the file gone, the last call below can get the old key only from the keyring.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(*quarn::vault_password(dir, &keyring), *old);
}

TEST_F(VaultPassword, TheSettingWinsAndAnEmptyFileIsAnError) {
  setenv("QUARN_VAULT_PASSWORD", "from-the-setting", 1);
  FakeKeyring keyring;
  EXPECT_EQ(*quarn::vault_password(dir, &keyring), "from-the-setting");
  EXPECT_TRUE(keyring.items.empty());
  unsetenv("QUARN_VAULT_PASSWORD");
  fs::create_directories(dir);
  // Opening the stream creates a file of zero length. That must give an error rather than a newly
  // made key.
  std::ofstream(file()) << "";
  EXPECT_FALSE(quarn::vault_password(dir, &keyring));
}

TEST(SessionKeyring, AnswersUnavailableWithoutASessionBus) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string because the pointer from getenv may not survive the changes to the
  // environment below.
  const std::string keep = saved ? saved : "";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string keep_runtime = runtime ? runtime : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // A session bus can also be found through the runtime folder, so clearing the address alone
  // would not hide a running one.
  setenv("XDG_RUNTIME_DIR", "/nonexistent-quarn-runtime", 1);
  EXPECT_FALSE(framework::session_keyring()->available());
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  if (runtime) setenv("XDG_RUNTIME_DIR", keep_runtime.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
