// The recursive scan behind every folder comparison: a folder of this
// computer and a server folder read with all their subfolders into two flat
// listings of relative names, and, over SFTP, the SHA-256 of every regular
// file of both. The scan only reads; the page classifies what it found.
//
// A scan is refused rather than published whenever its trees might not be
// what the user sees: a folder that answers as another folder (a root reached
// through a link, a server that changed folder on us), a name that cannot be
// one element, a name listed twice, more entries or levels than the limits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/listing.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "servers/registry.hpp"
#include "ssh/sftp.hpp"
#include "ssh/ssh_client.hpp"
#include "system/rooted.hpp"
#include "transfer/content_digest.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

// Entries of both trees together, and folder levels below each root (the
// root is level 0, a folder 128 levels below it is still read).
inline constexpr std::size_t comparisonMaxItems = 100'000;
inline constexpr int comparisonMaxDepth = 128;
// A scan, its content check included, ends after this long.
inline constexpr std::chrono::seconds comparisonTimeLimit{300};
// The content check reads at most 64 MiB per file and 256 MiB across both
// sides, so it fits in the scan's five minutes on an ordinary link.
inline constexpr std::uint64_t contentMaxFileBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t contentMaxTotalBytes = 256ull * 1024 * 1024;
// The comparison id the page chooses.
inline constexpr std::size_t comparisonMaxIdBytes = 128;

// The two trees of one scan (the response's `comparison`).
struct folderComparison {
  listing local;
  listing remote;
  std::int64_t started = 0;  // Unix seconds, before the local side is read
  std::int64_t ended = 0;    // Unix seconds, once both sides (and the content check) were done
  bool contentChecked = false;
  std::optional<excludedSummary> excluded;  // left out when the filter left nothing out

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("local", &folderComparison::local),
                     jf::always("remote", &folderComparison::remote),
                     jf::always("started", &folderComparison::started),
                     jf::always("ended", &folderComparison::ended),
                     jf::always("contentChecked", &folderComparison::contentChecked),
                     jf::field("excluded", &folderComparison::excluded));
  }
};

// The skip patterns of one scan: `skip` (relative path, folder) tells
// whether an item is left out and counts it; `summary` reports what was.
struct comparisonFilter {
  std::function<bool(const std::string& relative, bool folder)> skip;
  std::function<excludedSummary()> summary;
  // The same answer as `skip`, nothing counted: lets the server walk read
  // ahead only the folders the scan will enter. None: it reads nothing ahead.
  std::function<bool(const std::string& relative, bool folder)> skips;
};

// What one scan may still read, shared by both sides, which may be read at
// the same time.
struct comparisonBudget {
  std::atomic<std::size_t> items{0};       // entries kept on both sides
  std::atomic<std::size_t> localItems{0};  // of them, the local side's
  std::size_t maxItems = comparisonMaxItems;
  int maxDepth = comparisonMaxDepth;
  const comparisonFilter* filter = nullptr;  // none: nothing is skipped
};

// One folder of one side.
using comparisonLister = std::function<result<listing>(const std::string& folder)>;

// The SHA-256 of one scanned file, refused (CONTENT_CHANGED) when the file
// is no longer what the entry says; its `name` is relative to the root.
struct contentDigests {
  std::function<result<std::string>(const context&, const rooted& root, const entry& e)> local;
  std::function<result<std::string>(const context&, wire& w, const std::string& root, const entry& e)> server;
};

// The running scan, found by its id.
struct comparisonOperation {
  std::string id;
  context scan;  // cancelling it stops the scan
};

// The engine's one slot for the running scan.
class comparisonSlot {
 public:
  void set(std::shared_ptr<comparisonOperation> op);
  void clear(const std::shared_ptr<comparisonOperation>& op);
  // Cancels the running scan when its id is this one (empty ids never match).
  void cancel(const std::string& id);
  // The id of the running scan; empty when none runs.
  std::string runningId();

 private:
  std::mutex mu_;
  std::shared_ptr<comparisonOperation> current_;
};

// What one compare-tree asks for, as the request sent it.
struct treeScan {
  std::string localRoot;
  std::string serverRoot;
  std::string id;
  profile server;  // carries the account's password when it signs in with one
  std::string connectionId;
  bool verifyContents = false;
};

// What a scan works with, over the engine's state.
struct comparisonDeps {
  serverAccess servers;
  comparisonSlot& slot;
  const contentDigests& digests;
  std::optional<comparisonFilter> filter;  // none: nothing is skipped
  // No folder read and no hashed block for this long ends the scan.
  std::chrono::milliseconds stall = transferStallTimeout;
};

// Walks one tree from its root with the lister; every kept entry in walk
// order with its name relative to the root.
result<listing> scanComparison(const context& ctx, const std::string& root, bool local, comparisonBudget& budget,
                               const comparisonLister& lister);

// One server folder over SFTP: the folder itself by LSTAT, then its strict listing.
result<listing> readComparisonSFTP(wire& w, const std::string& folder);

// The SHA-256 pass over both scanned trees on the open session. On any
// problem no hash is left in the trees.
[[nodiscard]] std::optional<problem> verifyComparisonContents(const context& ctx, folderComparison& c, wire& w,
                                                              const contentDigests& digests);

// The whole scan of compare-tree, from the request's checks to the two trees.
result<folderComparison> compareTree(const comparisonDeps& deps, const context& ctx, const treeScan& scan);

}  // namespace corvidel
