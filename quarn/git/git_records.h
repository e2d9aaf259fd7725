// The records the Git commands exchange with the page. Keys are camelCase and go out in the order
// declared here; an optional written as `defaulted` goes out as null when absent, one written as
// `field` is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_record.h"

namespace quarn::git {

// The optional `options` argument of git_get_commits; every field may be absent or null.
struct GetCommitsOptions {
  std::optional<std::uint64_t> limit;  // commits per page; 100 when absent
  std::optional<std::uint64_t> skip;   // walk entries dropped before the page; 0 when absent
  std::optional<std::string> branch;   // a local branch to walk from instead of HEAD
  std::optional<bool> all_branches;    // walk from every local branch (branch is then ignored)
};

struct GitCommit {
  std::string hash;                  // 40 lower-case hexadecimal digits
  std::string short_hash;            // the first 7 of them
  std::vector<std::string> parents;  // parent ids in the commit's order
  std::string author;                // "Unknown" when the name is not UTF-8
  std::string author_email;          // empty when not UTF-8
  std::int64_t timestamp = 0;        // committer time, seconds since the epoch
  std::string message;               // whole message; empty when not UTF-8
  std::string subject;               // first line, without a CR before its LF
  std::vector<std::string> branches;  // local branches whose tip this is
  std::vector<std::string> tags;      // tags that point at it
  bool is_head = false;               // HEAD resolves to it
};

struct GitGraphLane {
  std::string id;         // the commit the lane leads to
  std::uint8_t color = 0;  // 0 to 7
  friend bool operator==(const GitGraphLane&, const GitGraphLane&) = default;
};

struct GitGraphRow {
  GitCommit commit;
  std::vector<GitGraphLane> input_lanes;   // entering from above, left to right
  std::vector<GitGraphLane> output_lanes;  // leaving downwards, left to right
  std::uint64_t node_index = 0;            // the node's lane among the input lanes
  std::uint8_t node_color = 0;
  std::string kind;  // "head", "normal" or "merge"
};

struct GitCommitPage {
  std::vector<GitGraphRow> rows;
  bool has_more = false;
  std::optional<std::uint64_t> total_count;  // always null
};

struct GitFileStatus {
  std::string path;
  std::optional<std::string> old_path;  // the staged change's old path; null for a work-tree change
  std::string status;  // "modified", "added", "deleted", "renamed", "copied", "untracked", "ignored", "conflicted"
  bool staged = false;
};

struct GitRepoStatus {
  std::string branch;               // HEAD's short name, "HEAD" when detached or unreadable
  std::optional<std::string> head;  // HEAD's commit id
  std::vector<GitFileStatus> files;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  bool has_conflicts = false;
  std::string state;  // "normal", "merge", "revert", "cherrypick", "bisect", "rebase", ...
};

struct GitBranch {
  std::string name;
  bool is_remote = false;
  bool is_head = false;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::string target;  // empty for a symbolic reference
};

// The payload of "git-install-status"; `error` is left out when there is none.
struct GitInstallStatusEvent {
  std::string status;
  std::string message;
  std::optional<std::string> error;
};

// The payload of "git-install-completed".
struct GitInstallCompletedEvent {
  bool git_installed = false;
  bool should_reinitialize_worker = false;
};

}  // namespace quarn::git

namespace base::json {

template <>
struct RecordTable<quarn::git::GetCommitsOptions> {
  using R = quarn::git::GetCommitsOptions;
  static constexpr std::string_view name = "GetCommitsOptions";
  static constexpr auto fields = std::make_tuple(field("limit", &R::limit), field("skip", &R::skip),
                                                 field("branch", &R::branch), field("allBranches", &R::all_branches));
};

template <>
struct RecordTable<quarn::git::GitCommit> {
  using R = quarn::git::GitCommit;
  static constexpr std::string_view name = "GitCommit";
  static constexpr auto fields = std::make_tuple(
      field("hash", &R::hash), field("shortHash", &R::short_hash), field("parents", &R::parents),
      field("author", &R::author), field("authorEmail", &R::author_email), field("timestamp", &R::timestamp),
      field("message", &R::message), field("subject", &R::subject), field("branches", &R::branches),
      field("tags", &R::tags), field("isHead", &R::is_head));
};

template <>
struct RecordTable<quarn::git::GitGraphLane> {
  using R = quarn::git::GitGraphLane;
  static constexpr std::string_view name = "GitGraphLane";
  static constexpr auto fields = std::make_tuple(field("id", &R::id), field("color", &R::color));
};

template <>
struct RecordTable<quarn::git::GitGraphRow> {
  using R = quarn::git::GitGraphRow;
  static constexpr std::string_view name = "GitGraphRow";
  static constexpr auto fields =
      std::make_tuple(field("commit", &R::commit), field("inputLanes", &R::input_lanes),
                      field("outputLanes", &R::output_lanes), field("nodeIndex", &R::node_index),
                      field("nodeColor", &R::node_color), field("kind", &R::kind));
};

template <>
struct RecordTable<quarn::git::GitCommitPage> {
  using R = quarn::git::GitCommitPage;
  static constexpr std::string_view name = "GitCommitPage";
  static constexpr auto fields = std::make_tuple(field("rows", &R::rows), field("hasMore", &R::has_more),
                                                 defaulted("totalCount", &R::total_count));
};

template <>
struct RecordTable<quarn::git::GitFileStatus> {
  using R = quarn::git::GitFileStatus;
  static constexpr std::string_view name = "GitFileStatus";
  static constexpr auto fields = std::make_tuple(field("path", &R::path), defaulted("oldPath", &R::old_path),
                                                 field("status", &R::status), field("staged", &R::staged));
};

template <>
struct RecordTable<quarn::git::GitRepoStatus> {
  using R = quarn::git::GitRepoStatus;
  static constexpr std::string_view name = "GitRepoStatus";
  static constexpr auto fields =
      std::make_tuple(field("branch", &R::branch), defaulted("head", &R::head), field("files", &R::files),
                      field("ahead", &R::ahead), field("behind", &R::behind), field("hasConflicts", &R::has_conflicts),
                      field("state", &R::state));
};

template <>
struct RecordTable<quarn::git::GitBranch> {
  using R = quarn::git::GitBranch;
  static constexpr std::string_view name = "GitBranch";
  static constexpr auto fields =
      std::make_tuple(field("name", &R::name), field("isRemote", &R::is_remote), field("isHead", &R::is_head),
                      defaulted("upstream", &R::upstream), field("ahead", &R::ahead), field("behind", &R::behind),
                      field("target", &R::target));
};

template <>
struct RecordTable<quarn::git::GitInstallStatusEvent> {
  using R = quarn::git::GitInstallStatusEvent;
  static constexpr std::string_view name = "GitInstallStatusEvent";
  static constexpr auto fields =
      std::make_tuple(field("status", &R::status), field("message", &R::message), field("error", &R::error));
};

template <>
struct RecordTable<quarn::git::GitInstallCompletedEvent> {
  using R = quarn::git::GitInstallCompletedEvent;
  static constexpr std::string_view name = "GitInstallCompletedEvent";
  static constexpr auto fields = std::make_tuple(field("gitInstalled", &R::git_installed),
                                                 field("shouldReinitializeWorker", &R::should_reinitialize_worker));
};

}  // namespace base::json
