// Writing archive entries into local folders: one entry (`unzipFile`), a
// planned selection with its conflicts and rollback (`archive-extract`), an
// upload's private staging folder (`archive-stage`) and its removal.
//
// Every path below a destination is resolved without following any link,
// so a link already standing in the destination is a conflict of kinds and
// never a way out of it; nothing this code writes is ever a link.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "system/rooted.hpp"
#include "transfer/transfer_progress.hpp"
#include "zip/archive_browse.hpp"

namespace corvidel {

// The data folder's folder of upload staging folders.
inline constexpr std::string_view archiveStagingFolder = "archive-staging";
// Reads and writes of entry data go in pieces of this size.
inline constexpr std::size_t archiveCopyChunk = 256 * 1024;

// What one archive operation runs with: its context, its progress, and a
// hook before each read of data (tests hold a read there).
struct archiveOperation {
  context ctx;
  transferProgress* progress = nullptr;
  std::function<void(const context&)> beforeRead;

  // The context's end as a problem of the stage, or none while it lives.
  std::optional<problem> ended(std::string_view stage) const;
  void touch() const;
};

// Writes one entry at `rel`, creating its parent folders; at most
// min(limit, declared size) bytes. The data goes to a hidden temporary file
// beside `rel` (mode 0600 until its own bits are applied), which takes the
// name `rel` only when complete: never over an existing item (EEXIST, a
// name listed twice), or with `replace` over the file there. The partial
// file is removed on failure.
result<std::uint64_t> unzipFile(const archiveOperation& op, const rooted& out, const zipReader& reader,
                                const zipEntryInfo& entry, const std::string& rel, std::uint64_t limit,
                                bool replace = false);
// Creates the folders of a relative path that are missing (mode 0755); one
// in the way that is no folder is EEXIST.
[[nodiscard]] std::optional<error> makeFoldersBeneath(const rooted& out, std::string_view rel);

struct archivePlanItem {
  const archiveNode* node = nullptr;
  std::string rel;
};
struct archivePlan {
  std::vector<archivePlanItem> tops;
  std::vector<archivePlanItem> items;  // every folder before its contents
  std::uint64_t total = 0;             // declared bytes
};
// The selection `names` of the folder `inner`, walked into a plan.
result<archivePlan> planArchive(archiveIndex& index, const std::string& inner,
                                const std::vector<std::string>& names, const std::string& stage,
                                archiveResult& result);

// Checks the selection's top items against the destination before writing.
[[nodiscard]] std::optional<problem> archiveConflicts(const rooted& out, const archivePlan& plan,
                                                      bool overwrite, const std::string& stage);
// Writes a plan; on failure removes every item it created, newest first. A
// new top folder is built under a hidden name and named at the end; a
// folder merged into is first swept of what a killed extraction left there.
[[nodiscard]] std::optional<problem> extractPlan(const archiveOperation& op, const rooted& out,
                                                 const zipReader& reader, const archivePlan& plan, bool overwrite,
                                                 std::uint64_t limit, const std::string& stage,
                                                 archiveResult& result);

struct archiveDone {
  archiveResult archive;
  std::string destination;
};
// "archive-extract": the selection of the folder `display` into `destination`.
result<archiveDone> extractArchive(const archiveOperation& op, const std::string& display,
                                   const std::vector<std::string>& names, const std::string& destination,
                                   bool overwrite);
// "archive-stage": the selection into a new private folder of the data folder.
result<archiveDone> stageArchive(const archiveOperation& op, const std::string& dataFolder,
                                 const std::string& display, const std::vector<std::string>& names);
// "archive-unstage": removes one staging folder; one already gone is no error.
[[nodiscard]] std::optional<problem> unstageArchive(const std::string& dataFolder, const std::string& path);
// True for 32 lower-case hexadecimal characters.
bool stagingName(std::string_view name);
// At queue restore: removes every staging folder no upload of the jobs needs.
void cleanArchiveStaging(const std::string& dataFolder, const std::vector<queuedJob>& jobs);

}  // namespace corvidel
