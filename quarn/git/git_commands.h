// The page's Git commands. Each is a coroutine on the shared runtime that runs its body on the
// runtime's blocking pool (git_frame.h) and answers with the body's value or failure text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "quarn/framework/runtime.h"
#include "quarn/git/git_records.h"

namespace quarn::git {

boost::asio::awaitable<base::Result<GitCommitPage>> git_get_commits(framework::Runtime& runtime, std::string repo_path,
                                                                    std::optional<GetCommitsOptions> options);
boost::asio::awaitable<base::Result<GitRepoStatus>> git_get_status(framework::Runtime& runtime, std::string repo_path);
boost::asio::awaitable<base::Result<std::vector<GitBranch>>> git_get_branches(framework::Runtime& runtime,
                                                                              std::string repo_path);
boost::asio::awaitable<base::Status> git_stage_files(framework::Runtime& runtime, std::string repo_path,
                                                     std::vector<std::string> paths);
boost::asio::awaitable<base::Status> git_unstage_files(framework::Runtime& runtime, std::string repo_path,
                                                       std::vector<std::string> paths);
boost::asio::awaitable<base::Result<std::string>> git_create_commit(framework::Runtime& runtime, std::string repo_path,
                                                                    std::string message);
boost::asio::awaitable<base::Result<bool>> git_is_repo(framework::Runtime& runtime, std::string repo_path);
boost::asio::awaitable<base::Status> git_init_repo(framework::Runtime& runtime, std::string repo_path);

}  // namespace quarn::git
