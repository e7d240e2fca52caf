// Name search below a panel's folder, on this computer or on the server:
// a depth-first walk with hard limits on matches, names, depth and time
// that returns the matching entries. Links are listed when their names
// match but never entered. A limit or a Stop is no failure: the answer is
// what was found so far, marked with the first reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/listing.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "servers/registry.hpp"
#include "tools/search_registry.hpp"

namespace corvidel {

inline constexpr std::size_t searchMaxMatches = 1000;
inline constexpr std::int64_t searchMaxScanned = 50000;
inline constexpr int searchMaxDepth = 32;
inline constexpr std::chrono::seconds searchTimeout{60};
inline constexpr std::size_t searchMaxPattern = 256;  // code points

// The response field `search`.
struct searchResult {
  std::string root;
  std::optional<std::vector<entry>> matches;  // an empty list, not null, after a search
  bool truncated = false;
  std::string reason;  // scanned, matches, depth, time or stopped
  std::int64_t scanned = 0;
  std::int64_t skipped = 0;
  bool running = false;  // only in a progress reply

  static constexpr auto fields() {
    namespace jf = json_fields;
    using r = searchResult;
    return jf::table(jf::field("root", &r::root), jf::always("matches", &r::matches),
                     jf::always("truncated", &r::truncated), jf::field("reason", &r::reason),
                     jf::always("scanned", &r::scanned), jf::field("skipped", &r::skipped),
                     jf::field("running", &r::running));
  }
};

using nameMatcher = std::function<bool(std::string_view name)>;
using treeReader = std::function<result<listing>(const std::string& folder)>;
// True when a failing subfolder ends the whole walk.
using fatalProblem = std::function<bool(const problem& p)>;

// What the page asks of a search or a folder size.
struct walkRequest {
  std::string side;  // "local" or "remote"
  std::string path;
  std::string name;  // the folder to measure (folder size only)
  std::string pattern;
  std::string mode;
  bool caseSensitive = false;
  std::string id;
  corvidel::profile profile;
  std::string connectionId;
};

result<nameMatcher> searchMatcher(std::string_view pattern, std::string_view mode, bool caseSensitive);
result<nameMatcher> checkSearch(const walkRequest& req);

result<searchResult> searchTree(const context& ctx, const std::string& root, const nameMatcher& match,
                                searchOperation* op, const treeReader& read, const fatalProblem& fatal = {});
result<searchResult> searchLocal(const context& ctx, const std::string& root, const nameMatcher& match,
                                 searchOperation* op);
// SEARCH_TIMEOUT or SEARCH_STOPPED for a search context that ended.
problem searchInterrupted(const context& ctx);

// "search", registered in the registry under its id.
result<searchResult> searchAction(const serverAccess& s, searchRegistry& searches, const context& ctx,
                                  const walkRequest& req);

// Runs a walk on the tab's FTP connection without waiting for its lock
// (BUSY when another request holds it), reconnecting when it has none. The
// walk answers whether the connection must be dropped afterwards.
[[nodiscard]] std::optional<problem> withFTPWalk(const serverAccess& s, const context& ctx, const profile& p,
                                                 const std::string& connectionId,
                                                 const std::function<bool(ftpClient& client)>& walk);

}  // namespace corvidel
