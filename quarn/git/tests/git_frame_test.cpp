// The command frame: bodies on the blocking pool, reached through the commands' coroutines, and
// the text of a body that failed unexpectedly.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json_record.h"
#include "quarn/framework/runtime.h"
#include "quarn/git/git_commands.h"
#include "quarn/git/git_frame.h"
#include "quarn/git/tests/git_fixture.h"

namespace quarn::git {
namespace {

namespace asio = boost::asio;

// Spawns the coroutine on the runtime's io context and blocks the test's thread until it ends; an
// exception that leaves the coroutine is thrown again by get(). Another thread must be running
// rt.io(), so calling this from a coroutine on that context's only thread would never return.
template <class T>
T await(framework::Runtime& rt, asio::awaitable<T> coro) {
  auto f = asio::co_spawn(rt.io(), std::move(coro), asio::use_future);
  return f.get();
}

TEST(GitFrame, CommandsRunTheirBodiesOnTheBlockingPool) {
  framework::Runtime rt(1, 2);
  testing::TempDir dir;
  const std::string repo = dir.path("r");
  ASSERT_TRUE(await(rt, git_init_repo(rt, repo)));
  EXPECT_EQ(await(rt, git_is_repo(rt, repo)), true);
  testing::write_file(repo + "/f.txt", "x\n");
  ASSERT_TRUE(await(rt, git_stage_files(rt, repo, {"f.txt"})));
  auto status = await(rt, git_get_status(rt, repo));
  ASSERT_TRUE(status.has_value());
  // Nothing is committed yet, so head is null and the staged file counts as added.
  EXPECT_EQ(base::json::write_record(*status),
            R"({"branch":"HEAD","head":null,"files":[{"path":"f.txt","oldPath":"f.txt","status":"added","staged":true}],)"
            R"("ahead":0,"behind":0,"hasConflicts":false,"state":"normal"})");
  // The test process has a private, empty HOME, so the identity for the commit has to come from
  // the repository's own configuration.
  testing::sh_ok(repo, "git config user.name A && git config user.email a@b");
  auto id = await(rt, git_create_commit(rt, repo, "one"));
  ASSERT_TRUE(id.has_value()) << id.error().message;
  auto page = await(rt, git_get_commits(rt, repo, std::nullopt));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].commit.hash, *id);
  EXPECT_EQ(page->rows[0].kind, "head");
  auto branches = await(rt, git_get_branches(rt, repo));
  ASSERT_TRUE(branches.has_value());
  EXPECT_EQ(branches->at(0).target, *id);
  // The commit above already holds f.txt as staged, so there is nothing left to unstage; the
  // command must still succeed.
  EXPECT_TRUE(await(rt, git_unstage_files(rt, repo, {"f.txt"})));
  rt.stop(true);
}

TEST(GitFrame, AnUnexpectedFailureOfABodyIsReportedAsTheTasksPanic) {
  framework::Runtime rt(1, 1);
  // The body only throws, so its return type has to be spelled out; it would otherwise be deduced
  // as void.
  auto failed = await(rt, run_body(rt, []() -> base::Status { throw std::runtime_error("boom \"quoted\""); }));
  ASSERT_FALSE(failed.has_value());
  // The task number varies, hence the digits pattern. The panic text is expected in escaped form,
  // with a backslash before each inner quote.
  EXPECT_TRUE(std::regex_match(failed.error().message, std::regex(R"(task \d+ panicked with message "boom \\"quoted\\"")")))
      << failed.error().message;
  rt.stop(true);
}

}  // namespace
}  // namespace quarn::git
