#include "compare/comparison.hpp"

#include <sys/stat.h>

#include <ctime>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ftp/ftp.hpp"
#include "ftp/ftp_list.hpp"
#include "servers/ftp_remote.hpp"
#include "ssh/sftp.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/sftp_prefetch.hpp"
#include "ssh/ssh.hpp"
#include "system/file_io.hpp"
#include "transfer/content_digest.hpp"
#include "transfer/stall_watch.hpp"
#include "transfer/tree_plan.hpp"
#include "transfer/verify_tick.hpp"

namespace corvidel {

namespace {

constexpr std::string_view compareStage = "Compare folders";

problem scanIssue(std::string code, std::string title, std::string next) {
  return issue(std::string(compareStage), std::move(code), std::move(title), std::move(next));
}

problem invalidPath() {
  return scanIssue("INVALID_PATH", "Choose two open folders",
                   "Open a local folder and a server folder, then start the comparison again.");
}

problem tooDeep() {
  return scanIssue("COMPARISON_LIMIT", "These folders exceed the scan limit",
                   "Choose smaller folders (up to 100,000 combined entries and 128 nested levels).");
}

problem tooMany() {
  return scanIssue("COMPARISON_LIMIT", "These folders exceed the scan limit",
                   "Choose smaller folders with at most 100,000 combined entries.");
}

problem redirected() {
  return scanIssue("COMPARISON_REDIRECT", "A folder points to another location",
                   "Select regular folders using their canonical paths. No comparison was published.");
}

problem notAFolder() {
  return scanIssue("COMPARISON_REDIRECT", "A folder is now a link or another file type",
                   "Refresh both panels and select regular folders again.");
}

problem ambiguous() {
  return scanIssue("COMPARISON_INVALID_ENTRY", "A folder contains an ambiguous name or path",
                   "Review the folder names before comparing again. No comparison was published.");
}

// A server folder that could not be read; a name the server listed that
// cannot be used here makes the folder ambiguous.
problem serverScanProblem(const error& e) {
  if (e.find(error::kind::unusableName)) return ambiguous();
  return explain("Scan server folder", e);
}

problem contentLimit() {
  return scanIssue("CONTENT_LIMIT", "These files exceed content verification limits",
                   "Choose smaller folders: known sizes, at most 64 MiB per file and 256 MiB across both "
                   "sides. Metadata-only scanning remains available.");
}

problem sftpOnlyContents() {
  return scanIssue("CONTENT_UNAVAILABLE", "Use SFTP to verify contents",
                   "Metadata scans remain available for FTP and FTPS.");
}

problem digestsMissing() {
  return scanIssue("CONTENT_UNAVAILABLE", "Content verification is not available in this version",
                   "Metadata scans remain available.");
}

// Absolute and already clean, so the root the user sees is the one read;
// no NUL or line break, which no lister could carry.
bool validRoot(const std::string& root) {
  if (root.empty() || root[0] != '/' || cleanPath(root) != root) return false;
  return validUTF8(root) && root.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// One side's walk: the folders read so far, and the kept entries.
struct treeWalk {
  const context& ctx;
  bool local;
  comparisonBudget& budget;
  const comparisonFilter* filter;
  const comparisonLister& lister;
  std::unordered_set<std::string> seen;
  listing out;

  std::optional<problem> folder(const std::string& path, const std::string& relative, int depth) {
    if (ctx.done()) return comparisonInterrupted(ctx);
    if (depth > budget.maxDepth) return tooDeep();
    auto read = lister(path);
    verifyTick(ctx);  // a folder read is a sign of life for the stall watch
    if (!read) return read.takeFailure();
    // A root reached through a link, or a server that answers with another
    // folder, would compare something other than what the panel shows.
    if (read->path != path || !seen.insert(path).second) return redirected();
    std::set<std::string_view> names;
    for (entry& e : read->entries) {
      if (ctx.done()) return comparisonInterrupted(ctx);
      if (!validFTPName(e.name) || e.path != joinPath(path, e.name) || !names.insert(e.name).second)
        return ambiguous();
      std::string rel = relative.empty() ? e.name : relative + "/" + e.name;
      const bool isFolder = e.kind == "folder";
      if (filter && filter->skip && filter->skip(rel, isFolder)) continue;
      if (budget.items.fetch_add(1) >= budget.maxItems) return tooMany();
      if (local) ++budget.localItems;
      entry kept = e;
      kept.name = rel;
      out.entries.push_back(std::move(kept));
      if (isFolder) {
        if (auto p = folder(e.path, rel, depth + 1)) return p;
      }
    }
    return std::nullopt;
  }
};

// One side's walk with the filter given; none: nothing is skipped.
result<listing> scanSide(const context& ctx, const std::string& root, bool local, comparisonBudget& budget,
                         const comparisonFilter* filter, const comparisonLister& lister) {
  treeWalk walk{ctx, local, budget, filter, lister, {}, {}};
  walk.out.path = root;
  if (auto p = walk.folder(root, "", 0)) return *p;
  return std::move(walk.out);
}

// The server lister of one SFTP scan reads, while the walk checks one
// folder, the folders it enters next: those of listings already read that
// the filter does not skip, within the depth limit, while the entries read
// stay within the scan's limit. Each folder's LSTAT goes out with its
// listing, and the walk checks every listing exactly as it would one read
// on demand: a folder read ahead whose reading failed fails the scan only
// when the walk asks for it.
prefetchRules scanAhead(const comparisonBudget& budget) {
  prefetchRules rules;
  rules.maxDepth = budget.maxDepth;
  rules.order = walkOrder::firstEntryFirst;
  rules.strict = true;
  rules.lstat = true;
  // This computer's side may still be read meanwhile: what it kept so far
  // is left out, the rest of the limit may be read ahead.
  const std::size_t local = budget.localItems.load();
  rules.maxEntries = budget.maxItems > local ? budget.maxItems - local : 0;
  const comparisonFilter* filter = budget.filter;
  // A filter that cannot tell skipped folders without counting them leaves
  // nothing to read ahead.
  const bool ahead = !filter || !filter->skip || filter->skips;
  rules.enters = [filter, ahead](const entry& e, const std::string& relative) {
    if (!ahead || !validFTPName(e.name)) return false;
    return !filter || !filter->skips || !filter->skips(relative, true);
  };
  return rules;
}

result<listing> checkedServerFolder(checkedListing c) {
  if (!c.itself) return serverScanProblem(c.itself.failure());
  if ((c.itself->mode & 0xF000) != 0x4000) return notAFolder();
  if (!c.listed) return serverScanProblem(c.listed.failure());
  return std::move(*c.listed);
}

void dropHashes(folderComparison& c) {
  for (listing* l : {&c.local, &c.remote})
    for (entry& e : l->entries) e.sha256.clear();
}

// Every file of known size within 64 MiB, all of them within 256 MiB.
bool withinContentBudget(const folderComparison& c) {
  std::uint64_t total = 0;
  for (const listing* l : {&c.local, &c.remote}) {
    for (const entry& e : l->entries) {
      if (e.kind != "file") continue;
      if (!e.sizeKnown || e.size > contentMaxFileBytes) return false;
      total += e.size;
      if (total > contentMaxTotalBytes) return false;
    }
  }
  return true;
}

std::optional<problem> hashBoth(const context& ctx, folderComparison& c, wire& w, const contentDigests& digests) {
  if (!withinContentBudget(c)) return contentLimit();
  if (!digests.local || !digests.server) return digestsMissing();

  auto seen = lstatPath(c.local.path);
  if (!seen || !S_ISDIR(seen->st_mode)) return contentChanged();
  const struct stat before = *seen;
  auto root = rooted::openReal(c.local.path);
  if (!root) {
    const error& e = root.failure();
    if (e.is(ELOOP) || e.is(ENOTDIR)) return contentChanged();
    return explain("Open local comparison folder", e);
  }
  auto opened = statFile(root->fd());
  if (!opened || opened->st_dev != before.st_dev || opened->st_ino != before.st_ino) return contentChanged();
  auto serverRoot = w.stat(c.remote.path);
  if (!serverRoot || serverRoot->kind() != "folder") return contentChanged();

  for (entry& e : c.local.entries) {
    if (e.kind != "file") continue;
    if (joinPath(c.local.path, e.name) != e.path) return contentChanged();
    auto digest = digests.local(ctx, *root, e);
    if (!digest) return digest.takeFailure();
    e.sha256 = std::move(*digest);
  }
  for (entry& e : c.remote.entries) {
    if (e.kind != "file") continue;
    auto digest = digests.server(ctx, w, c.remote.path, e);
    if (!digest) return digest.takeFailure();
    e.sha256 = std::move(*digest);
  }
  if (ctx.done()) return comparisonInterrupted(ctx);
  return std::nullopt;
}

// The server side over FTP on the tab's own connection, strictly listed.
std::optional<problem> scanFTP(const comparisonDeps& deps, const context& ctx, const treeScan& scan,
                               comparisonBudget& budget, listing& out) {
  auto entry = readyFTP(deps.servers, ctx, scan.connectionId, scan.server);
  if (!entry) return entry.takeFailure();
  remoteConn& conn = **entry;
  comparisonLister lister = [&](const std::string& folder) -> result<listing> {
    if (!conn.client) return serverScanProblem(error::closedPipe("FTP connection"));
    auto l = conn.client->list(ctx, folder, true);
    // The strict listing refuses a name the server sent that cannot be used here.
    if (!l && l.failure().code == "TREE_INVALID_NAME") return ambiguous();
    return l;
  };
  auto tree = scanSide(ctx, scan.serverRoot, false, budget, budget.filter, lister);
  if (!tree) {
    // The control connection may be mid-reply; the next operation of the
    // tab signs in afresh rather than read what this one left.
    if (conn.client) conn.client->closeControl();
    conn.client.reset();
    return tree.takeFailure();
  }
  out = std::move(*tree);
  return std::nullopt;
}

// The server walk's skips, counted only once both walks are done, so that
// the summary lists the local side's first, as when the sides were read one
// after the other.
class laterSkips {
 public:
  explicit laterSkips(const comparisonFilter& f) : filter_(f) {
    view_.skip = [this](const std::string& relative, bool folder) {
      if (!filter_.skips(relative, folder)) return false;
      skipped_.emplace_back(relative, folder);
      return true;
    };
    view_.skips = filter_.skips;
  }
  laterSkips(const laterSkips&) = delete;
  laterSkips& operator=(const laterSkips&) = delete;

  const comparisonFilter* view() const { return &view_; }
  void count() const {
    for (const auto& [relative, folder] : skipped_) filter_.skip(relative, folder);
  }

 private:
  const comparisonFilter& filter_;
  comparisonFilter view_;
  std::vector<std::pair<std::string, bool>> skipped_;
};

// The local walk on a thread of its own, beside the server's. A local
// problem is the scan's answer whatever the server said, so it stops the
// server side at once.
class localWalk {
 public:
  localWalk(const context& ctx, const std::string& root, comparisonBudget& budget, const context& server)
      : thread_([this, &ctx, &root, &budget, server] {
          comparisonLister lister = [](const std::string& folder) { return readLocalTree(folder); };
          tree_.emplace(scanComparison(ctx, root, true, budget, lister));
          if (!*tree_) server.cancel();
        }) {}

  // Waits for the walk: its tree, or its problem.
  result<listing>& tree() {
    if (thread_.joinable()) thread_.join();
    return *tree_;
  }

 private:
  std::optional<result<listing>> tree_;
  std::jthread thread_;
};

std::optional<problem> scanSFTP(const comparisonDeps& deps, const context& ctx, const treeScan& scan,
                                comparisonBudget& budget, const comparisonFilter* filter,
                                const std::function<bool()>& localRead, folderComparison& c) {
  return openSession(deps.servers.ssh, ctx, scan.server,
                     std::chrono::duration_cast<std::chrono::milliseconds>(comparisonTimeLimit), false,
                     [&](wire& w) -> std::optional<problem> {
                       folderPrefetch reader(w, scanAhead(budget));
                       comparisonLister lister = [&](const std::string& folder) {
                         return checkedServerFolder(reader.readChecked(folder));
                       };
                       auto tree = scanSide(ctx, scan.serverRoot, false, budget, filter, lister);
                       if (!tree) return tree.takeFailure();
                       // The session is free again for the content checks that follow.
                       if (auto e = reader.settle()) return serverScanProblem(*e);
                       c.remote = std::move(*tree);
                       // The content check hashes both trees, so it waits for the local one.
                       if (!scan.verifyContents || !localRead()) return std::nullopt;
                       return verifyComparisonContents(ctx, c, w, deps.digests);
                     });
}

problem scanStalled(std::chrono::milliseconds limit) {
  problem p = issue("Compare folders", "TRANSFER_STALLED", "The folder scan stopped making progress",
                    "No data moved for " + describeDuration(limit) +
                        ". No files were changed. Check the network and the server, then scan again.");
  p.noRetry = true;
  return p;
}

}  // namespace

void comparisonSlot::set(std::shared_ptr<comparisonOperation> op) {
  std::lock_guard lock(mu_);
  current_ = std::move(op);
}

void comparisonSlot::clear(const std::shared_ptr<comparisonOperation>& op) {
  std::lock_guard lock(mu_);
  if (current_ == op) current_.reset();
}

void comparisonSlot::cancel(const std::string& id) {
  std::shared_ptr<comparisonOperation> op;
  {
    std::lock_guard lock(mu_);
    op = current_;
  }
  if (op && !id.empty() && op->id == id) op->scan.cancel();
}

std::string comparisonSlot::runningId() {
  std::lock_guard lock(mu_);
  return current_ ? current_->id : std::string();
}

result<listing> scanComparison(const context& ctx, const std::string& root, bool local, comparisonBudget& budget,
                               const comparisonLister& lister) {
  return scanSide(ctx, root, local, budget, budget.filter, lister);
}

result<listing> readComparisonSFTP(wire& w, const std::string& folder) {
  auto attrs = w.stat(folder);
  if (!attrs) return serverScanProblem(attrs.failure());
  if ((attrs->mode & 0xF000) != 0x4000) return notAFolder();
  auto l = listFolder(w, folder, true);
  if (!l) return serverScanProblem(l.failure());
  return std::move(*l);
}

std::optional<problem> verifyComparisonContents(const context& ctx, folderComparison& c, wire& w,
                                                const contentDigests& digests) {
  c.contentChecked = false;
  dropHashes(c);
  if (auto p = hashBoth(ctx, c, w, digests)) {
    dropHashes(c);
    return p;
  }
  c.contentChecked = true;
  return std::nullopt;
}

result<folderComparison> compareTree(const comparisonDeps& deps, const context& ctx, const treeScan& scan) {
  if (!validRoot(scan.localRoot) || !validRoot(scan.serverRoot) || scan.id.empty() ||
      scan.id.size() > comparisonMaxIdBytes)
    return invalidPath();
  auto server = checked(scan.server);
  if (server.fault) return *server.fault;
  const bool sftp = sftpProtocol(server.value.protocol);
  if (scan.verifyContents && !sftp) return sftpOnlyContents();

  // A server that stops answering a READ or READDIR ends the scan after the
  // stall limit, as it ends a download, rather than at the time limit.
  watchedWork watched(ctx.withTimeout(comparisonTimeLimit), deps.stall, scan.id);
  const context& scanCtx = watched.ctx();
  auto op = std::make_shared<comparisonOperation>(comparisonOperation{scan.id, scanCtx});
  deps.slot.set(op);
  struct leave {
    comparisonSlot& slot;
    std::shared_ptr<comparisonOperation>& op;
    ~leave() {
      slot.clear(op);
      op->scan.cancel();
    }
  } left{deps.slot, op};

  folderComparison c;
  c.started = nowSeconds();
  comparisonBudget budget;
  if (deps.filter) budget.filter = &*deps.filter;

  // The server side works with the password the page or the tab holds, on
  // the profile as checked.
  treeScan checkedScan = scan;
  checkedScan.server = server.value;
  checkedScan.server.password = scan.server.password;

  auto localFailed = [&](result<listing>& tree) -> std::optional<problem> {
    if (tree) return std::nullopt;
    if (!scanCtx.done()) return tree.takeFailure();
    return watched.stalled() ? scanStalled(deps.stall) : comparisonInterrupted(scanCtx);
  };
  std::optional<problem> serverProblem;
  if (sftp && (!deps.filter || deps.filter->skips)) {
    // The local tree is read beside the server's, so a scan takes as long as
    // its slower side rather than both.
    std::optional<laterSkips> serverSkips;
    if (deps.filter) serverSkips.emplace(*deps.filter);
    const context serverCtx = scanCtx.withCancel();
    localWalk walk(scanCtx, scan.localRoot, budget, serverCtx);
    bool localKept = false;
    auto localRead = [&] {
      if (!localKept && walk.tree()) {
        c.local = std::move(*walk.tree());
        localKept = true;
      }
      return localKept;
    };
    serverProblem = scanSFTP(deps, serverCtx, checkedScan, budget, serverSkips ? serverSkips->view() : nullptr,
                             localRead, c);
    if (!localRead()) {
      if (auto p = localFailed(walk.tree())) return *p;
    }
    if (serverSkips) serverSkips->count();
  } else {
    comparisonLister local = [](const std::string& folder) { return readLocalTree(folder); };
    auto localTree = scanComparison(scanCtx, scan.localRoot, true, budget, local);
    if (auto p = localFailed(localTree)) return *p;
    c.local = std::move(*localTree);
    serverProblem = sftp ? scanSFTP(deps, scanCtx, checkedScan, budget, budget.filter, [] { return true; }, c)
                         : scanFTP(deps, scanCtx, checkedScan, budget, c.remote);
  }
  if (watched.stalled()) return scanStalled(deps.stall);
  if (scanCtx.done()) return comparisonInterrupted(scanCtx);
  if (serverProblem) return *serverProblem;

  c.ended = nowSeconds();
  if (deps.filter && deps.filter->summary) {
    excludedSummary s = deps.filter->summary();
    if (s.count > 0) c.excluded = std::move(s);
  }
  return c;
}

}  // namespace corvidel
