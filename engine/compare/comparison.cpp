#include "compare/comparison.hpp"

#include <sys/stat.h>

#include <ctime>
#include <set>
#include <unordered_set>

#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ftp/ftp.hpp"
#include "ftp/ftp_list.hpp"
#include "servers/ftp_remote.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/ssh.hpp"
#include "transfer/tree_plan.hpp"

namespace corvidel {

namespace {

constexpr std::string_view stage = "Compare folders";

problem scanIssue(std::string code, std::string title, std::string next) {
  return issue(std::string(stage), std::move(code), std::move(title), std::move(next));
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

problem contentLimit() {
  return scanIssue("CONTENT_LIMIT", "These files exceed content verification limits",
                   "Choose smaller folders: known sizes, at most 64 MiB per file and 256 MiB across both "
                   "sides. Metadata-only scanning remains available.");
}

problem contentChanged() {
  return scanIssue("CONTENT_CHANGED", "A file changed during verification",
                   "No comparison was published. Refresh both folders and verify again. Metadata cannot "
                   "detect every concurrent change.");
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
  const comparisonLister& lister;
  std::unordered_set<std::string> seen;
  listing out;

  std::optional<problem> folder(const std::string& path, const std::string& relative, int depth) {
    if (ctx.done()) return comparisonInterrupted(ctx);
    if (depth > budget.maxDepth) return tooDeep();
    auto read = lister(path);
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
      if (budget.filter && budget.filter->skip && budget.filter->skip(rel, isFolder)) continue;
      if (budget.items >= budget.maxItems) return tooMany();
      ++budget.items;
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

  struct stat before {};
  if (::lstat(c.local.path.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) return contentChanged();
  auto root = rooted::openReal(c.local.path);
  if (!root) {
    const error& e = root.failure();
    if (e.is(ELOOP) || e.is(ENOTDIR)) return contentChanged();
    return explain("Open local comparison folder", e);
  }
  struct stat opened {};
  if (::fstat(root->fd(), &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
    return contentChanged();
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
    if (!conn.client) return explain("Scan server folder", error::closedPipe("FTP connection"));
    return conn.client->list(ctx, folder, true);
  };
  auto tree = scanComparison(ctx, scan.serverRoot, false, budget, lister);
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

std::optional<problem> scanSFTP(const comparisonDeps& deps, const context& ctx, const treeScan& scan,
                                comparisonBudget& budget, folderComparison& c) {
  return openSession(deps.servers.ssh, ctx, scan.server,
                     std::chrono::duration_cast<std::chrono::milliseconds>(comparisonTimeLimit), false,
                     [&](wire& w) -> std::optional<problem> {
                       comparisonLister lister = [&](const std::string& folder) {
                         return readComparisonSFTP(w, folder);
                       };
                       auto tree = scanComparison(ctx, scan.serverRoot, false, budget, lister);
                       if (!tree) return tree.takeFailure();
                       c.remote = std::move(*tree);
                       if (!scan.verifyContents) return std::nullopt;
                       return verifyComparisonContents(ctx, c, w, deps.digests);
                     });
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
  treeWalk walk{ctx, local, budget, lister, {}, {}};
  walk.out.path = root;
  if (auto p = walk.folder(root, "", 0)) return *p;
  return std::move(walk.out);
}

result<listing> readComparisonSFTP(wire& w, const std::string& folder) {
  auto attrs = w.stat(folder);
  if (!attrs) return explain("Scan server folder", attrs.failure());
  if ((attrs->mode & 0xF000) != 0x4000) return notAFolder();
  auto l = listFolder(w, folder, true);
  if (!l) return explain("Scan server folder", l.failure());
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

  context scanCtx = ctx.withTimeout(comparisonTimeLimit);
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

  comparisonLister local = [](const std::string& folder) { return readLocalTree(folder); };
  auto localTree = scanComparison(scanCtx, scan.localRoot, true, budget, local);
  if (!localTree) return scanCtx.done() ? comparisonInterrupted(scanCtx) : localTree.takeFailure();
  c.local = std::move(*localTree);

  // The server side works with the password the page or the tab holds, on
  // the profile as checked.
  treeScan checkedScan = scan;
  checkedScan.server = server.value;
  checkedScan.server.password = scan.server.password;
  std::optional<problem> serverProblem = sftp ? scanSFTP(deps, scanCtx, checkedScan, budget, c)
                                              : scanFTP(deps, scanCtx, checkedScan, budget, c.remote);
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
