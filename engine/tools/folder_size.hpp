// The size of everything below one folder, here or on the server: a walk
// with a limit on entries and time that never follows a link and answers a
// partial result marked with its reason when it stops early.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "servers/registry.hpp"
#include "tools/search.hpp"
#include "tools/search_registry.hpp"
#include "transfer/tree_plan.hpp"

namespace corvidel {

inline constexpr std::int64_t folderSizeMaxItems = 500000;
inline constexpr std::chrono::seconds folderSizeTimeout{120};
// Folders more levels below the measured one are counted but not read, as
// transfers refuse them.
inline constexpr int folderSizeMaxDepth = treeMaxDepth;

// The response field `folderSize`.
struct folderSizeResult {
  std::uint64_t bytes = 0;
  std::int64_t files = 0;
  std::int64_t folders = 0;
  std::int64_t skipped = 0;
  bool truncated = false;
  std::string reason;  // items, depth, time or stopped
  std::int64_t unknownSizes = 0;

  static constexpr auto fields() {
    namespace jf = json_fields;
    using r = folderSizeResult;
    return jf::table(jf::always("bytes", &r::bytes), jf::always("files", &r::files),
                     jf::always("folders", &r::folders), jf::always("skipped", &r::skipped),
                     jf::always("truncated", &r::truncated), jf::field("reason", &r::reason),
                     jf::field("unknownSizes", &r::unknownSizes));
  }
};

result<std::string> checkFolderSize(const walkRequest& req);
result<folderSizeResult> measureTree(const context& ctx, const std::string& root, searchOperation* op,
                                     const treeReader& read, const fatalProblem& fatal = {});
// "folder-size", registered in the sizes registry under its id.
result<folderSizeResult> folderSizeAction(const serverAccess& s, searchRegistry& sizes, const context& ctx,
                                          const walkRequest& req);

}  // namespace corvidel
