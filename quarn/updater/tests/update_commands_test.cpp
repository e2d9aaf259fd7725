// The update commands end to end on a loopback update service with files signed by minisign: the
// generic set and the _windows set with its cache, and every way a download can be bad.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "quarn/updater/tests/fixtures.h"
#include "quarn/updater/tests/test_server.h"
#include "quarn/updater/update_commands.h"

namespace quarn::updater {
namespace {

using namespace testing;
using nlohmann::json;

// The two programs differ in content, so reading target_ tells which one is installed.
constexpr const char* kOld = "#!/bin/sh\necho old program\n";
constexpr const char* kNew = "#!/bin/sh\necho new program 0.12.0\n";

// Runs the update commands against a TestServer, a temporary install prefix and a temporary cache.
// Keys are made once for the suite; the server, the directory, the recorded events and the restart
// count are new for each test. A command gets all its surroundings through the UpdateHost built by
// host().
class UpdateCommands : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    keys_dir_ = new fs::path(temp_dir("keys"));
    key_ = new SigningKey(SigningKey::make(*keys_dir_ / "release"));
    // Signs files for the wrong-key case; host() configures only the public half of key_.
    other_ = new SigningKey(SigningKey::make(*keys_dir_ / "other"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*keys_dir_);
    delete key_;
    delete other_;
    delete keys_dir_;
  }

  void SetUp() override {
    dir_ = temp_dir("flow");
    target_ = dir_ / "prefix" / "bin" / "quarn";
    write_file(target_, kOld);
    // An unusual mode, so that the tests can tell whether an install keeps the mode of the file it
    // replaces.
    fs::permissions(target_, fs::perms(0750));
    // The slot is shared by all commands and isn't part of the host, so it is emptied before and
    // after each test; otherwise a download from one test would show up in the next.
    downloaded_update_slot().empty();
  }
  void TearDown() override {
    downloaded_update_slot().empty();
    fs::remove_all(dir_);
  }

  // The service offers `version` with `artifact` at /artifact signed as `signature`.
  void offer(const std::string& version, const std::string& artifact, const std::optional<std::string>& signature) {
    // The address points back to this same server, so hits("/artifact") counts the downloads.
    json entry = {{"url", server_.url("/artifact")}};
    // With nullopt the entry has no signature key at all.
    if (signature) entry["signature"] = *signature;
    // Both routes are replaced on each call, so a later offer() changes what the service says from
    // then on.
    server_.ok("/latest", json{{"version", version}, {"notes", "Faster."}, {"platforms", {{"linux-x86_64", entry}}}}.dump());
    server_.ok("/artifact", artifact);
  }
  void offer_signed(const std::string& version, const std::string& artifact) {
    offer(version, artifact, key_->sign(artifact));
  }

  // Every call returns a fresh host, so two commands in a test are linked only by the
  // downloaded-update slot, the files on disk and the service, much as in separate runs of the
  // program.
  UpdateHost host(std::string endpoint = {}) {
    UpdateHost h;
    h.current_version = "0.11.1";
    const std::string url = endpoint.empty() ? server_.url("/latest") : endpoint;
    // The address is copied into the lambda because the local variable is gone by the time a
    // command calls it.
    h.obtain = [this, url] {
      return Updater::create({.endpoint = url, .pubkey = key_->public_text(), .current_version = "0.11.1", .target = target_});
    };
    h.app_data = [this]() -> base::Result<fs::path> { return dir_ / "data"; };
    // Progress payloads are collected in order, so events_.back() is the last one reported.
    h.emit = [this](std::string_view event, const json& payload) {
      EXPECT_EQ(event, kProgressEvent);
      events_.push_back(payload);
    };
    // Restarting is only counted; a real restart would end the test process.
    h.restart = [this] { ++restarts_; };
    // Kept tiny so that the tests don't wait for the pause around a restart.
    h.restart_pause = std::chrono::milliseconds(1);
    return h;
  }

  fs::path cache() const { return dir_ / "data" / "updates"; }
  std::vector<std::string> cache_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form yields the end iterator when the folder doesn't exist, so a cache never
    // created reads as an empty list instead of throwing.
    for (auto& e : fs::directory_iterator(cache(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // EXPECT is used because ASSERT can't leave a function that returns a value; a failed command
  // gives a null json, and the caller's own checks then fail too. The error text is read only when
  // the expectation fails.
  static json parse(const base::Result<Reply>& r) {
    EXPECT_TRUE(r) << r.error().message;
    return r ? json::parse(r->text) : json();
  }

  // Pointers, because the keys are made in SetUpTestSuite and deleted in TearDownTestSuite instead
  // of living as long as the process.
  inline static fs::path* keys_dir_ = nullptr;
  inline static SigningKey* key_ = nullptr;
  inline static SigningKey* other_ = nullptr;
  TestServer server_;
  fs::path dir_, target_;
  std::vector<json> events_;
  int restarts_ = 0;
};

TEST_F(UpdateCommands, NothingNewerIsNoUpdateInEveryCommand) {
  // The service offers exactly the running version, 0.11.1, with a good signature, so only the
  // version comparison can turn it down.
  offer_signed("0.11.1", kNew);
  auto check = parse(run_coro(check_for_updates_on(host())));
  EXPECT_EQ(check, json::parse(R"({"currentVersion":"0.11.1","latestVersion":"0.11.1","updateAvailable":false,"updateInfo":null})"));
  auto background = parse(run_coro(download_update_background_on(host())));
  EXPECT_EQ(background["available"], false);
  EXPECT_EQ(background["message"], "No update available");
  EXPECT_FALSE(downloaded_update_slot().read());
  // The one-step command has nothing to install and reports that as an error, whereas the
  // background download above succeeds with available set to false.
  auto one_step = run_coro(download_and_install_update_on(host()));
  ASSERT_FALSE(one_step);
  EXPECT_EQ(one_step.error().message, "No update available");
  // A 204 reply with no body is the service's other way to say there is nothing newer; it must
  // read as no update and not as a parse error.
  server_.raw("/latest", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(parse(run_coro(check_for_updates_windows_on(host())))["updateAvailable"], false);
  EXPECT_EQ(read_file(target_), kOld);
  // Counts over all the commands above: none of them fetched the file.
  EXPECT_EQ(server_.hits("/artifact"), 0);
}

// Walks the generic set in order: check, background download, query, install. The slot carries the
// result of the download to the last two.
TEST_F(UpdateCommands, GenericSetDownloadsVerifiesInstallsAndRestarts) {
  offer_signed("0.12.0", kNew);
  auto check = parse(run_coro(check_for_updates_on(host())));
  EXPECT_EQ(check["updateInfo"], json({{"notes", "Faster."}, {"version", "0.12.0"}}));

  auto info = parse(run_coro(download_update_background_on(host())));
  EXPECT_EQ(info["available"], true);
  EXPECT_EQ(info["version"], "0.12.0");
  EXPECT_EQ(info["file_size"], std::string(kNew).size());
  EXPECT_EQ(info["message"], "Update downloaded and ready for installation");
  // In the generic set the download already replaces the program; the install command that follows
  // restarts it and empties the slot.
  EXPECT_EQ(read_file(target_), kNew);
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0750)) << "the mode is kept";
  ASSERT_FALSE(events_.empty());
  // The last progress event has downloaded equal to total, both the full size of the file.
  EXPECT_EQ(events_.back(), json({{"downloaded", std::string(kNew).size()}, {"total", std::string(kNew).size()}}));

  // The query returns the same record that the download command answered with, kept in the slot.
  EXPECT_EQ(json::parse(get_downloaded_update_info_on(host()).text), info);
  ASSERT_TRUE(run_coro(install_downloaded_update_on(host())));
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(json::parse(get_downloaded_update_info_on(host()).text)["message"], "No update downloaded");
  // The first install emptied the slot, so a second one must ask for a new download.
  auto again = run_coro(install_downloaded_update_on(host()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "No update downloaded. Please download the update first using download_update_background.");
}

// Sends each bad download through three commands: the generic background download, the generic
// one-step install and the Windows background download. Each adds its own prefix to the message,
// while the target, its folder, the cache, the slot and the restart count must stay as they were.
TEST_F(UpdateCommands, BadDownloadsFailWithTheCommandsTextAndChangeNothing) {
  const std::string artifact = kNew;
  struct Case {
    const char* name;
    // Sets up the routes for the case; it gets the fixture so that it can call offer() and reach
    // server_.
    std::function<void(UpdateCommands&)> serve;
    const char* cause;
  };
  const Case cases[] = {
      {"tampered artifact",
       [&](UpdateCommands& t) {
         // The signature is made over the original bytes while the served file has an extra line,
         // so the key matches but the content doesn't.
         t.offer("0.12.0", artifact + "# injected\n", key_->sign(artifact));
       },
       "signature verification failed: the signature does not match the file"},
      {"wrong key", [&](UpdateCommands& t) { t.offer("0.12.0", artifact, other_->sign(artifact)); },
       "signature verification failed: the signature was made with another key"},
      {"missing signature", [&](UpdateCommands& t) { t.offer("0.12.0", artifact, std::string()); },
       "the update carries no signature"},
      {"truncated download",
       [&](UpdateCommands& t) {
         t.offer("0.12.0", artifact, key_->sign(artifact));
         // Overrides the reply that offer() has just set: the header declares the full length, but
         // only 10 bytes follow before the connection closes. The signature is right for the whole
         // file, so the short transfer is the only thing wrong.
         t.server_.raw("/artifact", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(artifact.size()) +
                                        "\r\nConnection: close\r\n\r\n" + artifact.substr(0, 10));
       },
       ""},
      {"signature of the trusted comment altered",
       [&](UpdateCommands& t) {
         std::string sig = key_->sign(artifact);
         auto at = sig.find("quarn test release");
         // Changes five letters of the trusted comment and leaves the rest of the signature text
         // alone. The signature over the file still matches, so only the separate signature over
         // the comment can catch this.
         sig.replace(at, 5, "QUARN");
         t.offer("0.12.0", artifact, sig);
       },
       "signature verification failed: the signature of the trusted comment does not verify"},
  };
  // Nothing is reset between the cases; this works because a failed download leaves no state
  // behind, which the checks at the end of the loop confirm.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve(*this);
    auto background = run_coro(download_update_background_on(host()));
    ASSERT_FALSE(background);
    EXPECT_TRUE(background.error().message.starts_with("Failed to download update in background: "))
        << background.error().message;
    EXPECT_NE(background.error().message.find(c.cause), std::string::npos) << background.error().message;
    auto one_step = run_coro(download_and_install_update_on(host()));
    ASSERT_FALSE(one_step);
    EXPECT_TRUE(one_step.error().message.starts_with("Failed to download and install update: "));
    auto windows = run_coro(download_update_background_windows_on(host()));
    ASSERT_FALSE(windows);
    EXPECT_TRUE(windows.error().message.starts_with("Failed to download update: ")) << windows.error().message;
    EXPECT_NE(windows.error().message.find(c.cause), std::string::npos) << windows.error().message;

    EXPECT_EQ(read_file(target_), kOld);
    // The program must be the only entry in its folder; a temporary file left by a failed install
    // would make the count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(target_.parent_path()), fs::directory_iterator()), 1)
        << "no file left beside the program";
    EXPECT_EQ(cache_files(), std::vector<std::string>{});
    EXPECT_FALSE(downloaded_update_slot().read());
    EXPECT_EQ(restarts_, 0);
  }
}

TEST_F(UpdateCommands, UnusableSettingsFailToInitialise) {
  offer_signed("0.12.0", kNew);
  struct Case {
    std::string endpoint;
    std::string pubkey;
    const char* text;
  };
  // The first case fails on the address: plain http is refused for this host, though the loopback
  // address of the test server is accepted. The other two fail on the public key.
  const Case cases[] = {
      {"http://updates.example.com/latest", key_->public_text(),
       "Failed to initialize updater: update addresses must use https"},
      {server_.url("/latest"), "", "Failed to initialize updater: no public key is configured"},
      {server_.url("/latest"), "bm90IGEga2V5",
       "Failed to initialize updater: the public key is not a minisign public key"},
  };
  for (const auto& c : cases) {
    UpdateHost h = host();
    // Replaces the factory made by host(), so the bad settings reach Updater::create and its error
    // comes back through the command. The case is copied into the lambda.
    h.obtain = [this, c] {
      return Updater::create(
          {.endpoint = c.endpoint, .pubkey = c.pubkey, .current_version = "0.11.1", .target = target_});
    };
    auto r = run_coro(check_for_updates_on(h));
    ASSERT_FALSE(r) << c.endpoint;
    EXPECT_TRUE(r.error().message.starts_with(c.text)) << r.error().message;
  }
  // A file address that is plain http to another host is refused by the check.
  server_.ok("/latest", json{{"version", "0.12.0"}, {"url", "http://mirror.example.com/quarn"}, {"signature", "x"}}.dump());
  auto r = run_coro(check_for_updates_on(host()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Failed to check for updates: update addresses must use https"));
}

// Follows the Windows set, where downloading only stores the installer in the cache and the
// program is replaced by the later install command.
TEST_F(UpdateCommands, WindowsSetCachesThenInstallsOnConfirmation) {
  offer_signed("0.12.0", kNew);
  auto check = parse(run_coro(check_for_updates_windows_on(host())));
  EXPECT_EQ(check["updateInfo"]["notes"], "Faster.");
  auto info = parse(run_coro(download_update_background_windows_on(host())));
  EXPECT_EQ(info["available"], true);
  // The command reports the canonical path, so the expected one is resolved the same way.
  EXPECT_EQ(info["file_path"], (fs::canonical(cache()) / "update_0.12.0.exe").string());
  EXPECT_EQ(cache_files(), (std::vector<std::string>{"update_0.12.0.exe", "update_metadata.json"}));
  EXPECT_EQ(read_file(target_), kOld) << "nothing is installed before the user confirms";
  EXPECT_EQ(server_.hits("/artifact"), 1);

  // A later run: the slot is empty, the cache is reused without a download.
  downloaded_update_slot().empty();
  auto reuse = parse(run_coro(check_for_updates_windows_on(host())));
  // This text replaces the service's own notes and shows that the answer came from the cache.
  EXPECT_EQ(reuse["updateInfo"]["notes"], "Previously downloaded update ready for installation");
  // The check has filled the slot again from the metadata, with the same record the download gave.
  EXPECT_EQ(json::parse(get_downloaded_update_info_on(host()).text), info);
  EXPECT_EQ(server_.hits("/artifact"), 1);

  ASSERT_TRUE(run_coro(install_downloaded_update_windows_on(host())));
  EXPECT_EQ(read_file(target_), kNew);
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(restarts_, 1);
  // A successful install clears both the installer and the metadata, so the next check won't offer
  // this version again from the cache.
  EXPECT_EQ(cache_files(), std::vector<std::string>{});
  EXPECT_FALSE(downloaded_update_slot().read());
}

// The blocks run in order and build on each other: files, slot and service routes left by one
// block are the starting point of the next, so they can't be reordered or run alone.
TEST_F(UpdateCommands, WindowsCachedUpdateCases) {
  const fs::path c = fs::weakly_canonical(cache());
  // Puts an installer and its record into the cache by hand, as an earlier run would have left
  // them, without filling the slot.
  auto cached = [&](const std::string& version) {
    fs::create_directories(c);
    write_file(c / ("update_" + version + ".exe"), "cached " + version);
    DownloadedUpdateInfo info{true, version, (c / ("update_" + version + ".exe")).string(), 10,
                              "2026-01-01T00:00:00+00:00", "Update downloaded and ready for installation"};
    write_file(c / "update_metadata.json", to_pretty_json(info));
  };

  {
    SCOPED_TRACE("cached older than online: the cache is cleared");
    // 0.11.5 is newer than the running 0.11.1 but older than the offered 0.12.0, so the cached
    // file is of no more use and the check removes it.
    cached("0.11.5");
    offer_signed("0.12.0", kNew);
    auto r = parse(run_coro(check_for_updates_windows_on(host())));
    EXPECT_EQ(r["updateInfo"]["notes"], "Faster.");
    EXPECT_EQ(cache_files(), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("cached newer than online: kept by the check, pruned by the next download");
    // 0.13.0 is newer than the offered 0.12.0. The check answers with the online version and
    // leaves the cache alone; the download then stores 0.12.0 and prunes the 0.13.0 installer.
    cached("0.13.0");
    auto r = parse(run_coro(check_for_updates_windows_on(host())));
    EXPECT_EQ(r["updateInfo"]["notes"], "Faster.");
    EXPECT_EQ(cache_files(), (std::vector<std::string>{"update_0.13.0.exe", "update_metadata.json"}));
    parse(run_coro(download_update_background_windows_on(host())));
    EXPECT_EQ(cache_files(), (std::vector<std::string>{"update_0.12.0.exe", "update_metadata.json"}));
    // Matches the pretty-printed form, with a space after the colon, so a change of the JSON
    // layout breaks this check too.
    EXPECT_NE(read_file(c / "update_metadata.json").find("\"version\": \"0.12.0\""), std::string::npos);
  }
  {
    SCOPED_TRACE("altered cached bytes: the install fails and can be retried");
    // Overwrites the installer that the previous block downloaded and verified, so this shows that
    // the signature is checked again at install time.
    write_file(c / "update_0.12.0.exe", std::string(kNew) + "# altered\n");
    auto r = run_coro(install_downloaded_update_windows_on(host()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to install update: signature verification failed"))
        << r.error().message;
    EXPECT_EQ(read_file(target_), kOld);
    EXPECT_TRUE(downloaded_update_slot().read()) << "kept for a retry";
    EXPECT_EQ(restarts_, 0);
  }
  {
    SCOPED_TRACE("deleted installer: the cache is cleared and the slot emptied");
    // The slot is still filled from the earlier download, but the file it names is now gone.
    fs::remove(c / "update_0.12.0.exe");
    auto r = run_coro(install_downloaded_update_windows_on(host()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Downloaded update file not found. Please download again.");
    EXPECT_FALSE(downloaded_update_slot().read());
    EXPECT_EQ(cache_files(), std::vector<std::string>{});
    // With the slot emptied by the failed attempt, the same command now gives the message for
    // nothing downloaded.
    auto empty = run_coro(install_downloaded_update_windows_on(host()));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message,
              "No update downloaded. Please download the update first using download_update_background_windows.");
  }
  {
    SCOPED_TRACE("an unparsable version names no file");
    // 12 isn't a semantic version, so the check can't compare it with 0.11.1 and reports an error
    // instead of no update.
    offer_signed("12", kNew);
    auto r = run_coro(check_for_updates_windows_on(host()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Failed to parse version numbers");
    // Begins like a valid pre-release version but contains slashes, which would lead out of the
    // cache folder if the text were used in a file name.
    offer_signed("0.12.0-../../../escape", kNew);
    auto d = run_coro(download_update_background_windows_on(host()));
    ASSERT_FALSE(d);
    EXPECT_EQ(cache_files(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir_ / "escape.exe"));
  }
  {
    SCOPED_TRACE("no longer offered at installation");
    offer_signed("0.12.0", kNew);
    parse(run_coro(download_update_background_windows_on(host())));
    // The service now offers 0.11.0, older than the running version. The install asks the service
    // again, finds no update and stops, leaving the cached files in place.
    offer_signed("0.11.0", kNew);
    auto r = run_coro(install_downloaded_update_windows_on(host()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Update not found. Please download again.");
    EXPECT_EQ(cache_files(), (std::vector<std::string>{"update_0.12.0.exe", "update_metadata.json"}));
  }
  // Covers all the blocks above: none of them may have replaced the program.
  EXPECT_EQ(read_file(target_), kOld);
}

TEST_F(UpdateCommands, WindowsOneStepInstallsAndRestarts) {
  offer_signed("0.12.0", kNew);
  ASSERT_TRUE(run_coro(download_and_install_update_windows_on(host())));
  EXPECT_EQ(read_file(target_), kNew);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(cache_files(), std::vector<std::string>{}) << "the one-step command uses no cache";
}

}  // namespace
}  // namespace quarn::updater
