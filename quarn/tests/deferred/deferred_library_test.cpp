// The program's deferred libraries (quarn/deferred_library.h) through the stubs the build writes:
// none is loaded before its first call, the first call loads it and reaches the function with its
// arguments intact (also a variadic one), and threads that make the first call together all get
// the same function.
#include <archive.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <git2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

bool loaded(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

struct FirstCall {
  const char* soname;
  std::function<void()> call;  // the library's first call, with its checks
};

TEST(DeferredLibraries, EachLoadsOnItsFirstCallWithTheCallsArguments) {
  const std::vector<FirstCall> cases{
      {"libgit2.so.1.5",
       [] {
         int major = -1, minor = -1, rev = -1;
         EXPECT_EQ(git_libgit2_version(&major, &minor, &rev), 0);
         EXPECT_EQ(major, LIBGIT2_VER_MAJOR);
         EXPECT_EQ(minor, LIBGIT2_VER_MINOR);
         git_oid oid;
         const std::string hex = "0123456789abcdef0123456789abcdef01234567";
         ASSERT_EQ(git_oid_fromstrn(&oid, hex.data(), hex.size()), 0);
         char back[GIT_OID_HEXSZ + 1] = {0};
         EXPECT_STREQ(git_oid_tostr(back, sizeof back, &oid), hex.c_str());
       }},
      {"libcurl.so.4",
       [] {
         CURL* easy = curl_easy_init();
         ASSERT_NE(easy, nullptr);
         // Variadic: the argument lies in a register the binder must keep.
         EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/deferred"), CURLE_OK);
         EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 1234L), CURLE_OK);
         char* url = nullptr;
         EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
         EXPECT_STREQ(url, "http://127.0.0.1:9/deferred");
         curl_easy_cleanup(easy);
       }},
      {"libarchive.so.13",
       [] {
         // The first call of all comes from several threads at once.
         std::atomic<bool> go{false};
         std::vector<int> seen(8, 0);
         std::vector<std::thread> threads;
         for (auto& s : seen)
           threads.emplace_back([&go, &s] {
             while (!go.load()) std::this_thread::yield();
             s = archive_version_number();
           });
         go = true;
         for (auto& t : threads) t.join();
         for (const int s : seen) EXPECT_EQ(s, ARCHIVE_VERSION_NUMBER);
         EXPECT_STREQ(archive_version_string(), ARCHIVE_VERSION_STRING);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    EXPECT_FALSE(loaded(c.soname)) << "loaded before its first call";
    c.call();
    EXPECT_TRUE(loaded(c.soname));
  }
}

}  // namespace
