/*
 * Adds up file sizes below one folder with a depth-first walk over an explicit stack, so deep
 * trees cost no recursion. The walk gets its listings from a reader callback, which lets one loop
 * serve local disks, FTP and SFTP. folderSizeAction checks the request, registers a cancellable
 * job under its id, then picks the reader by side and protocol. A walk cut short by a limit, the
 * timeout or a cancel keeps its totals and is marked truncated, while a root that cannot be listed
 * is answered as a problem.
 */
#include "tools/folder_size.hpp"

#include <set>
#include <vector>

#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ftp/ftp.hpp"
#include "ssh/sftp_prefetch.hpp"
#include "ssh/ssh.hpp"
#include "transfer/tree_plan.hpp"

namespace corvidel {

namespace {

problem sizeInvalid() {
  return issue("Calculate size", "SIZE_INVALID", "The size of this folder cannot be calculated",
               "Refresh the folder and choose the folder again.");
}

// The first reason wins: a walk that met the depth limit and later runs out of time still reports
// "depth".
void stop(folderSizeResult& r, std::string why) {
  if (r.truncated) return;
  r.truncated = true;
  r.reason = std::move(why);
}

std::string interruption(const context& ctx) {
  auto e = ctx.err();
  return e && e->type() == error::kind::deadline ? "time" : "stopped";
}

// A server walk's next folders are read while it counts one; `measureTree`
// stacks the subfolders of a listing and takes the last one first.
prefetchRules sizeAhead() {
  prefetchRules rules;
  rules.maxDepth = folderSizeMaxDepth;
  rules.order = walkOrder::lastEntryFirst;
  rules.maxEntries = static_cast<std::size_t>(folderSizeMaxItems);
  return rules;
}

}  // namespace

result<std::string> checkFolderSize(const walkRequest& req) {
  const bool noBreaks = [&](std::string_view t) {
    // The explicit length 3 keeps the leading NUL in the set; without it the literal would end
    // there and match nothing.
    return t.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
  }(req.path);
  if (!validJobId(req.id) || (req.side != "local" && req.side != "remote") || !validName(req.name) ||
      !validUTF8(req.name) || req.name.find_first_of("\r\n") != std::string::npos || req.path.empty() ||
      !validUTF8(req.path) || !noBreaks || req.path.front() != '/')
    return sizeInvalid();
  return joinPath(req.path, req.name);
}

// `op` may be null and `fatal` may be empty. A folder that cannot be read is counted as skipped,
// unless it is the root or `fatal` claims the problem.
result<folderSizeResult> measureTree(const context& ctx, const std::string& root, searchOperation* op,
                                     const treeReader& read, const fatalProblem& fatal) {
  folderSizeResult r;
  struct pending {
    std::string folder;
    int depth;  // the root is 0
  };
  std::vector<pending> stack{{root, 0}};
  std::set<std::string> seen;
  std::int64_t counted = 0;
  while (!stack.empty()) {
    if (ctx.done()) {
      stop(r, interruption(ctx));
      break;
    }
    // Moved out before pop_back, which destroys the element.
    const std::string folder = std::move(stack.back().folder);
    const int depth = stack.back().depth;
    stack.pop_back();
    auto listed = read(folder);
    if (!listed) {
      // A read that fails after a cancel or timeout counts as the interruption, so the totals so
      // far survive.
      if (ctx.done()) {
        stop(r, interruption(ctx));
        break;
      }
      if (folder == root && seen.empty()) return listed.takeFailure();
      if (fatal && fatal(listed.failure())) return listed.takeFailure();
      ++r.skipped;
      continue;
    }
    // Keyed by the path the listing reports, not the one asked for, so a folder reached twice
    // under one reported path is added up once.
    if (!seen.insert(listed->path).second) continue;
    // Names the lister could not use are items all the same, left unmeasured.
    r.skipped += listed->leftOut;
    for (const entry& e : listed->entries) {
      if (e.name.empty() || e.name == "." || e.name == "..") continue;
      // Tested before counting: entry 500000 is still counted, and the next one ends the walk with
      // "items".
      if (counted >= folderSizeMaxItems) {
        stop(r, "items");
        return r;
      }
      ++counted;
      if (op) op->scanned.store(counted, std::memory_order_relaxed);
      // Tested before the kind, so a link marked as a folder is not entered.
      if (e.linkItem) {
        ++r.skipped;
      } else if (e.kind == "folder") {
        ++r.folders;
        // A server folder without end (a loop the listing paths do not
        // show) would otherwise be walked until the time runs out.
        if (depth + 1 > folderSizeMaxDepth) stop(r, "depth");
        else stack.push_back({e.path, depth + 1});
      } else if (e.kind == "file") {
        ++r.files;
        if (e.sizeKnown) r.bytes += e.size;
        else ++r.unknownSizes;
      } else {
        ++r.skipped;
      }
    }
  }
  return r;
}

result<folderSizeResult> folderSizeAction(const serverAccess& s, searchRegistry& sizes, const context& ctx,
                                          const walkRequest& req) {
  auto target = checkFolderSize(req);
  if (!target) return target.takeFailure();
  const context job = ctx.withTimeout(folderSizeTimeout);
  auto op = sizes.start(req.id, [job] { job.cancel(); });
  if (!op) return busyProblem();
  // Declared after what it refers to, so it is destroyed first; it frees the id and ends the job
  // on each return below.
  struct finisher {
    searchRegistry& reg;
    const std::string& id;
    std::shared_ptr<searchOperation> op;
    const context& job;
    ~finisher() {
      reg.finish(id, op);
      job.cancel();
    }
  } finish{sizes, req.id, op, job};

  if (req.side == "local") return measureTree(job, *target, op.get(), readLocalTree);

  if (!isSFTP(req.profile)) {
    std::optional<result<folderSizeResult>> walked;
    auto fault = withFTPWalk(s, job, req.profile, req.connectionId, [&](ftpClient& client) {
      // Without this, a lost connection would turn the remaining folders into skipped ones instead
      // of ending the walk.
      const fatalProblem lost = [](const problem& p) { return p.code == "FTP_CONNECTION"; };
      walked = measureTree(job, *target, op.get(), [&](const std::string& f) { return client.list(job, f); }, lost);
      return job.done() || !*walked;
    });
    if (fault) return *fault;
    return std::move(*walked);
  }

  std::optional<folderSizeResult> measured;
  // The session gets 125 seconds against the job's 120, so the job's deadline comes first and the
  // walk can return its partial totals.
  auto fault = openSession(
      s.ssh, job, withHeldPassword(s.conns, req.profile), folderSizeTimeout + std::chrono::seconds(5), false,
      [&](wire& w) -> std::optional<problem> {
        auto attrs = w.stat(*target);
        if (!attrs) return explain("Calculate size", attrs.failure());
        if (attrs->kind() != "folder") return notRegularFolder();
        folderPrefetch ahead(w, sizeAhead());
        auto r = measureTree(job, *target, op.get(), [&](const std::string& f) -> result<listing> {
          auto l = ahead.read(f);
          if (!l) return explain("Calculate size", l.failure());
          return std::move(*l);
        });
        if (!r) return r.takeFailure();
        measured = std::move(*r);
        return std::nullopt;
      });
  if (fault) {
    // A cancel or timeout while connecting arrives here as a fault; it is answered like an
    // interrupted walk, with totals of zero.
    if (!job.done()) return *fault;
    folderSizeResult r;
    stop(r, interruption(job));
    return r;
  }
  return std::move(*measured);
}

}  // namespace corvidel
