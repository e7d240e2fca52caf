#include "compare/plan_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "compare/update_plan.hpp"
#include "core/paths.hpp"
#include "ssh/ssh.hpp"
#include "system/exclusive_rename.hpp"
#include "system/file_io.hpp"
#include "system/rooted.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/tree_transfer.hpp"

namespace corvidel {

namespace {

constexpr std::size_t namesShown = 10;
// Folders a download plan creates; the umask narrows them as for any folder.
constexpr mode_t planFolderMode = 0777;

problem planIssue(std::string code, std::string title, std::string next) {
  return issue(std::string(planStage), std::move(code), std::move(title), std::move(next));
}

problem noRetry(problem p) {
  p.noRetry = true;
  return p;
}

problem itemStale() {
  return planIssue("PLAN_STALE", "This item changed after the comparison", "Compare the folders again.");
}

problem planStopped() {
  return noRetry(planIssue("PLAN_CANCELLED", "Update stopped",
                           "Files already updated are kept. Compare the folders again before starting a new "
                           "update."));
}

// A stop keeps what the item's own message said of its original.
problem itemStopped(const std::string& restoreNote) {
  return noRetry(planIssue("PLAN_CANCELLED", "Update stopped before this item was finished",
                           restoreNote.empty()
                               ? "The original was kept. Compare the folders again before starting a new update."
                               : "Compare the folders again before starting a new update." + restoreNote));
}

problem sourceChanged(const std::string& name) {
  return planIssue("SOURCE_CHANGED", "The source file changed during the update",
                   name + " was not copied. Compare the folders again.");
}

problem destinationChanged(const std::string& name) {
  return planIssue("DESTINATION_CHANGED", "The destination file changed during the update",
                   "The current " + name + " was kept and not replaced. Compare the folders again.");
}

problem verifyFailed() {
  return planIssue("VERIFY_FAILED", "The updated file could not be verified", "Compare the folders again.");
}

problem planDigestsMissing() {
  return planIssue("CONTENT_UNAVAILABLE", "SHA-256 is not available in this version",
                   "Scan including subfolders without verifying contents, then apply the update again.");
}

bool noSuchFile(const error& e) { return sftpStatusOf(e) == sftp::statusNoSuchFile; }

planStat statOf(const struct stat& st) {
  planStat s;
  s.kind = S_ISDIR(st.st_mode) ? "folder" : S_ISREG(st.st_mode) ? "file" : "other";
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.sizeKnown = S_ISREG(st.st_mode);
  s.modified = st.st_mtim.tv_sec;
  s.mode = st.st_mode & 0777;
  return s;
}

planStat statOf(const attributes& a) {
  planStat s;
  s.kind = a.kind();
  s.size = a.size;
  s.sizeKnown = a.sizeKnown;
  s.modified = a.modified;
  s.mode = a.mode & 0777;
  return s;
}

// An LSTAT's answer as a look at the item: none when it does not exist.
fallible<std::optional<planStat>> lookedAt(const checkedDestination& seen) {
  if (!seen.err) return std::optional<planStat>(statOf(seen.attrs));
  if (noSuchFile(*seen.err)) return std::optional<planStat>();
  return *seen.err;
}


// This computer, through the root the run opened: every name is resolved
// beneath it without following any link, so a folder swapped for a link
// after the pre-check leads nowhere outside.
class localSide final : public planSide {
 public:
  localSide(std::string root, rooted handle, const contentDigests& digests)
      : root_(std::move(root)), handle_(std::move(handle)), digests_(digests) {}

  bool remote() const override { return false; }
  std::string join(const std::string& name) const override { return name.empty() ? root_ : joinPath(root_, name); }
  std::string dir(const std::string& path) const override { return folderOf(path); }

  fallible<std::optional<planStat>> lstat(const std::string& path) override {
    std::string last;
    auto folder = parentOf(path, last);
    if (!folder) {
      // A folder above it that is gone, or is now a link or a file: the item
      // is not there beneath the root.
      const error& e = folder.failure();
      if (e.is(ENOENT) || e.is(ENOTDIR) || e.is(ELOOP) || e.is(EXDEV)) return std::optional<planStat>();
      return folder.failure();
    }
    auto st = last.empty() ? statFile(folder->fd()) : statIn(folder->fd(), last, AT_SYMLINK_NOFOLLOW);
    if (!st) {
      if (st.failure().is(ENOENT)) return std::optional<planStat>();
      return error::system(st.failure().number(), "lstat " + path);
    }
    return std::optional<planStat>(statOf(*st));
  }

  result<std::string> hash(const context& ctx, const entry& e) override {
    if (!digests_.local) return planDigestsMissing();
    return digests_.local(ctx, handle_, e);
  }

  std::optional<problem> mkdir(const std::string& path) override {
    std::string last;
    auto folder = parentOf(path, last);
    if (!folder) return explain("Check destination folder", folder.failure());
    if (auto e = mkdirIn(folder->fd(), last, planFolderMode)) {
      if (e->is(EEXIST)) return destinationExists();
      return explain("Create destination folder", error::system(e->number(), "mkdir " + path));
    }
    return std::nullopt;
  }

  std::optional<error> rename(const std::string& from, const std::string& to) override {
    return inFolder(from, to, [](int fd, const std::string& a, const std::string& b) -> std::optional<error> {
      if (auto e = renameIn(fd, a, fd, b)) return error::system(e->number(), "rename " + a);
      return std::nullopt;
    });
  }

  std::optional<error> restore(const std::string& backup, const std::string& target) override {
    return inFolder(backup, target, [](int fd, const std::string& a, const std::string& b) {
      return renameExclusiveAt(fd, a, fd, b);
    });
  }

  std::optional<error> restoreOver(const std::string& backup, const std::string& target) override {
    return rename(backup, target);
  }

  std::optional<error> remove(const std::string& path) override { return unlinkIn(path, 0); }
  std::optional<error> removeFolder(const std::string& path) override { return unlinkIn(path, AT_REMOVEDIR); }

  // The folder an item lies in, opened beneath the root; `last` gets the
  // item's name ("" for the root itself).
  fallible<rooted> parentOf(const std::string& path, std::string& last) const {
    std::string rel = relative(path);
    if (rel.empty()) {
      last.clear();
      return handle_.openFolder("", rooted::links::never);
    }
    last = baseName(rel);
    std::string up = rel.find('/') == std::string::npos ? std::string() : folderOf(rel);
    return handle_.openFolder(up, rooted::links::never);
  }

 private:
  std::string relative(const std::string& path) const {
    if (path == root_) return {};
    return path.substr(root_ == "/" ? 1 : root_.size() + 1);
  }

  std::optional<error> inFolder(const std::string& a, const std::string& b,
                                const std::function<std::optional<error>(int, const std::string&, const std::string&)>& op) {
    std::string lastA, lastB;
    auto folder = parentOf(a, lastA);
    if (!folder) return folder.failure();
    (void)parentOf(b, lastB);  // the backup lies beside its target: same folder
    return op(folder->fd(), lastA, lastB);
  }

  std::optional<error> unlinkIn(const std::string& path, int flags) {
    std::string last;
    auto folder = parentOf(path, last);
    if (!folder) return folder.failure();
    if (auto e = corvidel::unlinkIn(folder->fd(), last, flags)) return error::system(e->number(), "remove " + path);
    return std::nullopt;
  }

  std::string root_;
  rooted handle_;
  const contentDigests& digests_;
};

// The server, over the run's session; single requests go on the session's
// own context, so they still work within the grace after a stop.
class remoteSide final : public planSide {
 public:
  remoteSide(std::string root, wire& w, context own, const contentDigests& digests)
      : root_(std::move(root)), w_(w), own_(std::move(own)), current_(own_), digests_(digests) {
    w_.ctx.emplace(own_);
  }

  // Runs one copy with the plan's context in the session, so its reads and
  // writes stop with the plan, and the session's own one back afterwards.
  template <class F>
  auto underPlan(const context& plan, F&& f) {
    inStep();
    current_ = plan;
    w_.ctx.emplace(plan);
    auto r = f();
    current_ = own_;
    w_.ctx.emplace(own_);
    return r;
  }

  // One request on the session's own context, then back to the current one.
  template <class F>
  auto single(F&& f) {
    inStep();
    auto r = f();
    w_.ctx.emplace(current_);
    return r;
  }

  // After a stop inside a copy: what the copy still sends (its clean-up) goes
  // on the session's own context, so no reply is left in flight for the
  // restore that follows.
  void settle() {
    current_ = own_;
    inStep();
  }

  // Replies a stopped copy or check no longer waits for (a stop inside the
  // publish, the look after it, the verifier's reads) are read and dropped on
  // the session's own context before the next request, within the grace, so
  // that request reads its own reply and the connection is not taken for
  // lost. Should that fail, the requests after it fail as a lost connection.
  void inStep() {
    w_.ctx.emplace(own_);
    (void)w_.settle();
  }

  bool remote() const override { return true; }
  std::string join(const std::string& name) const override { return name.empty() ? root_ : joinPath(root_, name); }
  std::string dir(const std::string& path) const override { return folderOf(path); }

  fallible<std::optional<planStat>> lstat(const std::string& path) override {
    if (auto it = ahead_.find(path); it != ahead_.end()) {
      checkedDestination seen = std::move(it->second);
      ahead_.erase(it);
      return lookedAt(seen);
    }
    auto a = single([&] { return w_.stat(path); });
    if (!a) {
      if (noSuchFile(a.failure())) return std::optional<planStat>();
      return a.failure();
    }
    return std::optional<planStat>(statOf(*a));
  }

  result<std::string> hash(const context& ctx, const entry& e) override {
    if (!digests_.server) return planDigestsMissing();
    return digests_.server(ctx, w_, root_, e);
  }

  std::optional<problem> mkdir(const std::string& path) override {
    return single([&] { return mkdirSFTPTree(w_, path, false); });
  }
  std::optional<error> rename(const std::string& from, const std::string& to) override {
    return single([&] { return w_.rename(from, to); });
  }
  std::optional<error> restore(const std::string& backup, const std::string& target) override {
    return rename(backup, target);
  }
  std::optional<error> restoreOver(const std::string& backup, const std::string& target) override {
    return single([&]() -> std::optional<error> {
      if (w_.atomicRename) return w_.replace(backup, target);
      if (auto e = w_.remove(target); e && !noSuchFile(*e)) return e;
      return w_.rename(backup, target);
    });
  }
  std::optional<error> remove(const std::string& path) override {
    return single([&] { return w_.remove(path); });
  }
  std::optional<error> removeFolder(const std::string& path) override {
    return single([&] { return w_.rmdir(path); });
  }

  // Whether the connection itself is gone, rather than the server refusing.
  bool connectionLost() {
    auto a = single([&] { return w_.stat(root_); });
    return !a && sftpStatusOf(a.failure()) == 0;
  }

  wire& session() { return w_; }
  const context& own() const { return own_; }

  // The LSTATs of these paths sent together; each answer serves the next
  // lstat of its path once, until `forget`.
  void lookAhead(const std::vector<std::string>& paths) {
    (void)single([&] {
      return w_.pipelined(
          paths.size(), [&](std::size_t i) { return pathRequest{sftp::LSTAT, sftp::ATTRS, paths[i]}; },
          [&](std::size_t i, cursor& c, const std::optional<error>& e) {
            checkedDestination seen;
            seen.err = e;
            if (!e) {
              seen.attrs = c.attrs();
              seen.err = c.err();
            }
            ahead_[paths[i]] = std::move(seen);
          });
    });
  }
  void forget() { ahead_.clear(); }

 private:
  std::string root_;
  wire& w_;
  context own_;
  context current_;  // what the session consults between single requests
  const contentDigests& digests_;
  std::map<std::string, checkedDestination> ahead_;  // looked at ahead, each used once
};

bool matches(const planStat& st, const planSnapshot& snap) {
  if (st.kind != snap.kind) return false;
  if (snap.kind == "file" &&
      (!st.sizeKnown || st.size != static_cast<std::uint64_t>(snap.size)))
    return false;
  return snap.modified == 0 || st.modified == snap.modified;
}

// Items whose server side the pre-check looks at in one go.
constexpr std::size_t lookAheadItems = 512;

// The new files of one stretch of the plan, handed to the lanes one at a
// time in plan order until one is not done or the run stops.
struct createHandOut {
  std::mutex mu;
  std::size_t next, end;
  bool stopped = false;  // an item was not done: nothing more is handed out

  createHandOut(std::size_t first, std::size_t last) : next(first), end(last) {}

  std::optional<std::size_t> take(const context& run) {
    std::lock_guard lock(mu);
    if (stopped || run.done() || next >= end) return std::nullopt;
    return next++;
  }
};

struct planRun {
  const planDeps& deps;
  const context& ctx;
  transferProgress& progress;
  const updatePlan& plan;
  planSide& source;
  planSide& target;
  remoteSide& server;
  const profile& account;
  bool verify;
  planResult results;
  std::set<std::string> plannedFolders;
  std::map<std::string, bool> usable;
  // Copies are verified one at a time, so each check sees its own copy alone.
  std::shared_ptr<std::mutex> verifyTurn = std::make_shared<std::mutex>();

  bool ended() const { return ctx.done(); }

  // Equal digests: a match; CONTENT_CHANGED: no longer a match. The
  // hasher refuses an entry it cannot trust as a change, so an entry of the
  // run's own making that it would refuse is the run's fault, never taken
  // for a file that changed.
  result<bool> sameDigest(planSide& side, const std::string& name, const planStat& st, const std::string& want,
                          std::string_view stage) {
    entry e = side.contentEntry(name, st);
    if (!validContentPath(side.join(""), e))
      return explain(stage, error::text("the item " + name + " cannot be named below " + side.join("")));
    auto got = side.hash(ctx, e);
    if (!got) {
      if (got.failure().code == "CONTENT_CHANGED") return false;
      return got.takeFailure();
    }
    return *got == want;
  }

  // The item as the snapshot saw it; a problem for an error of the look.
  result<bool> still(planSide& side, const std::string& name, const planSnapshot& snap, std::string_view stage) {
    auto st = side.lstat(side.join(name));
    if (!st) return explain(stage, st.failure());
    if (!*st || !matches(**st, snap)) return false;
    if (snap.sha256.empty()) return true;
    return sameDigest(side, name, **st, snap.sha256, stage);
  }

  result<bool> folderOK(const std::string& name) {
    if (auto it = usable.find(name); it != usable.end()) return it->second;
    bool ok = true;
    for (planSide* side : {&source, &target}) {
      auto st = side->lstat(side->join(name));
      if (!st) return explain("Check folder", st.failure());
      if (!*st || (*st)->kind != "folder") ok = false;
    }
    usable[name] = ok;
    return ok;
  }

  static std::vector<std::string> ancestorsOf(const std::string& name) {
    std::vector<std::string> out;
    std::string at = name;
    while (true) {
      auto slash = at.rfind('/');
      at = slash == std::string::npos ? std::string() : at.substr(0, slash);
      out.push_back(at);
      if (at.empty()) return out;
    }
  }

  result<bool> checkItem(const planItem& item) {
    for (const std::string& up : ancestorsOf(item.name)) {
      if (plannedFolders.count(up)) continue;
      auto ok = folderOK(up);
      if (!ok) return ok.takeFailure();
      if (!*ok) return false;
    }
    auto src = still(source, item.name, item.source, "Check source");
    if (!src || !*src) return src;
    if (item.action == "replace") return still(target, item.name, *item.target, "Check destination");
    auto dest = target.lstat(target.join(item.name));
    if (!dest) return explain("Check destination", dest.failure());
    return !dest->has_value();
  }

  result<bool> checkDelete(const planItem& item) {
    for (const std::string& up : ancestorsOf(item.name)) {
      if (plannedFolders.count(up)) continue;
      auto st = target.lstat(target.join(up));
      if (!st) return explain("Check folder", st.failure());
      if (!*st || (*st)->kind != "folder") return false;
    }
    auto src = source.lstat(source.join(item.name));
    if (!src) return explain("Check source", src.failure());
    if (*src) return false;
    return still(target, item.name, *item.target, "Check destination");
  }

  // Before anything changes: every item still as the scan saw it. The
  // server side of the items is looked at a batch at a time, all of a batch
  // in flight together; what the check does not use is forgotten.
  std::optional<problem> precheck(bool& stale) {
    auto p = checkAll(stale);
    server.forget();
    return p;
  }

  std::optional<problem> checkAll(bool& stale) {
    for (const planItem& item : plan.items) {
      if (item.action == "create-folder" ||
          (item.action == "delete" && item.target && item.target->kind == "folder"))
        plannedFolders.insert(item.name);
    }
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < plan.items.size(); ++i) {
      const planItem& item = plan.items[i];
      if (ended()) return planStopped();
      if (i % lookAheadItems == 0) {
        std::vector<std::string> paths;
        for (std::size_t j = i; j < plan.items.size() && j < i + lookAheadItems; ++j)
          paths.push_back(server.join(plan.items[j].name));
        server.lookAhead(paths);
      }
      progress.touch();
      auto ok = item.action == "delete" ? checkDelete(item) : checkItem(item);
      if (!ok) return ended() ? planStopped() : ok.takeFailure();
      if (*ok) continue;
      results.items[i].state = "failed";
      results.items[i].error = itemStale();
      changed.push_back(item.name);
    }
    if (changed.empty()) return std::nullopt;
    stale = true;
    return noRetry(planIssue("PLAN_STALE", "Files changed after the comparison",
                             "Nothing was changed. These items differ from the comparison: " + namesList(changed) +
                                 ". Compare the folders again."));
  }

  bool lost() { return target.remote() && server.connectionLost(); }

  struct outcome {
    std::string state;
    std::optional<problem> error;
    std::string restoreNote;  // what became of a moved original, as the message says it
  };

  outcome failedWith(problem p) { return {"failed", std::move(p), {}}; }

  outcome createFolder(const planItem& item) {
    auto p = target.mkdir(target.join(item.name));
    if (!p) return {"done", std::nullopt, {}};
    if (lost()) return {"uncertain", uncertainItem(item.name, ""), {}};
    return failedWith(*p);
  }

  outcome deleteItem(const planItem& item) {
    const std::string path = target.join(item.name);
    auto st = target.lstat(path);
    if (!st) return failedWith(explain("Check destination", st.failure()));
    // A folder's time changes with its contents, and the items before it
    // deleted its children: the pre-check compared it, this look does not.
    planSnapshot expected = *item.target;
    if (expected.kind == "folder") expected.modified = 0;
    if (!*st || !matches(**st, expected))
      return failedWith(planIssue("PLAN_DELETE_CHANGED", "This item changed and was not deleted",
                                  "Compare the folders again."));
    const bool folder = item.target->kind == "folder";
    auto e = folder ? target.removeFolder(path) : target.remove(path);
    if (!e) {
      progress.touch();
      return {"done", std::nullopt, {}};
    }
    if (lost()) return {"uncertain", uncertainItem(item.name, ""), {}};
    if (!folder) return failedWith(explain("Delete file", *e));
    return failedWith(noRetry(planIssue("PLAN_DELETE_FOLDER_KEPT", "The folder was not deleted",
                                        "It may hold items the comparison did not include, such as filtered "
                                        "files. Nothing else was deleted from it. Compare the folders again.")));
  }

  // The published file against the source snapshot: size, then digest.
  // The published file, as the upload's last round trip saw it when it did.
  std::optional<problem> verifyPublished(const planItem& item, const std::string& path,
                                         const std::optional<checkedDestination>& seen) {
    auto st = seen ? lookedAt(*seen) : target.lstat(path);
    if (!st) return explain("Verify updated file", st.failure());
    if (!*st || (*st)->kind != "file" || !(*st)->sizeKnown ||
        (*st)->size != static_cast<std::uint64_t>(item.source.size))
      return verifyFailed();
    if (item.source.sha256.empty()) return std::nullopt;
    auto same = sameDigest(target, item.name, **st, item.source.sha256, "Verify updated file");
    if (!same) return same.takeFailure();
    if (!*same) return verifyFailed();
    return std::nullopt;
  }

  // The copy checked by SHA-256 on both sides: the failure and the warning.
  std::pair<std::optional<problem>, std::optional<problem>> verifyContents(const planItem& item,
                                                                            const std::string& localPath,
                                                                            const std::string& serverPath) {
    if (!verify) return {};
    if (!deps.verifier)
      return {std::nullopt, warningIssue("Verify transfer", "VERIFY_SKIPPED", "The transfer was not verified",
                                         "Verification by SHA-256 is not available in this version.")};
    const planVerifier& v = *deps.verifier;
    std::lock_guard turn(*verifyTurn);
    const std::size_t mismatched = v.mismatches(), skipped = v.skips();
    v.note(ctx, item.name, localPath, serverPath);
    if (auto p = server.underPlan(ctx, [&] { return v.check(ctx, server.session()); })) return {p, std::nullopt};
    if (v.mismatches() > mismatched) {
      std::string next = "SHA-256 differs for: " + item.name + ".";
      next += item.action == "replace"
                  ? " Compare the folders again."
                  : " The new file was kept. Check it before using it, then compare the folders again.";
      return {planIssue("VERIFY_MISMATCH", "The copy does not match the source", next), std::nullopt};
    }
    if (v.skips() > skipped)
      return {std::nullopt, warningIssue(std::string(planStage), "VERIFY_SKIPPED", "The transfer was not verified",
                                         v.skipReason())};
    return {};
  }

  outcome runItem(const planItem& item) {
    const std::string from = source.join(item.name);
    const std::string to = target.join(item.name);
    auto now = source.lstat(from);
    if (!now) return failedWith(explain("Check source", now.failure()));
    if (!*now || !matches(**now, item.source)) return failedWith(sourceChanged(item.name));

    const bool replace = item.action == "replace";
    std::string backup;
    bool moveSent = false, moved = false;
    std::optional<planStat> original;
    transferOptions o;
    o.ctx = ctx;
    uploadExtras planUpload;
    planUpload.planned = replace;
    downloadExtras planDownload;
    planDownload.planned = replace;
    auto stopped = [&] {
      server.settle();
      return planStopped();
    };
    o.beforePublish = [&](const std::string& temporary) -> std::optional<problem> {
      if (ended()) return stopped();
      if (!target.remote()) {
        // The folder the copy wrote into must still be the one beneath the
        // root: a folder swapped for a link would publish elsewhere.
        if (auto p = sameLocalFolder(to)) return p;
      }
      if (!replace) return std::nullopt;
      auto st = target.lstat(to);
      if (!st) return explain("Check destination", st.failure());
      if (!*st || !matches(**st, *item.target)) return destinationChanged(item.name);
      auto token = randomToken();
      if (!token) return explain("Prepare replacement", token.failure());
      backup = joinPath(target.dir(to), ".corvidel-" + *token + ".orig");
      moveSent = true;
      if (auto e = target.rename(to, backup)) return explain("Keep original", *e);
      moved = true;
      auto aside = target.lstat(backup);
      if (!aside || !*aside || !(**aside == **st)) return destinationChanged(item.name);
      original = **st;
      // A stop that came while the original was moved aside: nothing is
      // published, and the copy's failure puts the original back.
      if (ended()) return stopped();
      if (!target.remote()) {
        if (auto p = giveMode(temporary, original->mode)) return p;
      }
      return std::nullopt;
    };

    copiedFile c = target.remote()
                   ? server.underPlan(ctx, [&] { return uploadWith(server.session(), from, target.dir(to), &progress, o, planUpload); })
                   : server.underPlan(ctx, [&] { return downloadWith(server.session(), from, target.dir(to), &progress, o, planDownload); });

    if (c.fault && !c.fault->warning && !c.leftover.empty())
      // A stopped upload can leave replies in flight on the run's session, so
      // its temporary file goes over a short session of its own.
      (void)cleanUpUpload(deps.ssh, ctx, c.leftover, account);
    if (c.fault && c.fault->warning && c.fault->code == "TEMP_REMAINS" && target.remote() && ended() &&
        !c.leftover.empty()) {
      // A stop can end the publish exchange before the temporary's removal
      // was answered: it is asked again once the session has settled, and
      // only a temporary still there is reported.
      if (auto e = target.remove(c.leftover); !e || isMissing(*e)) c.fault.reset();
    }
    if (c.fault && !c.fault->warning && c.publishAnswered) {
      // The server said the copy has its name, but the upload could not see
      // it there: the item's own check judges what the name holds and puts
      // the original back when needed, and no temporary of the copy stays.
      if (!c.kept.empty()) (void)target.remove(c.kept);
      return afterCopy(item, to, backup, moved, std::nullopt, c.published);
    }
    if (!c.fault || c.fault->warning) return afterCopy(item, to, backup, moved, c.fault, c.published);
    return afterFailedCopy(item, backup, moved, moveSent || c.publishSent, *c.fault);
  }

  outcome afterCopy(const planItem& item, const std::string& to, const std::string& backup, bool moved,
                    std::optional<problem> warning, const std::optional<checkedDestination>& seen) {
    std::optional<problem> failure = verifyPublished(item, to, seen);
    if (!failure) {
      const std::string localPath = target.remote() ? source.join(item.name) : to;
      const std::string serverPath = target.remote() ? to : source.join(item.name);
      auto [bad, skipped] = verifyContents(item, localPath, serverPath);
      failure = bad;
      if (!warning) warning = skipped;
    }
    if (failure) {
      if (target.remote() && lost()) return {"uncertain", uncertainItem(item.name, moved ? backup : ""), {}};
      std::string note;
      if (moved) {
        note = target.restoreOver(backup, to) ? " The original is kept as " + baseName(backup) + " in the same folder."
                                              : " The original was restored.";
        failure->next += note;
      }
      failure->noRetry = true;
      return {"failed", std::move(failure), note};
    }
    if (moved) {
      if (auto e = target.remove(backup); e && !isMissing(*e)) {
        if (target.remote() && lost()) return {"uncertain", uncertainItem(item.name, backup), {}};
        warning = warningIssue(std::string(planStage), "BACKUP_REMAINS",
                               "The file was updated, but its original copy remains",
                               "Delete " + baseName(backup) + " next to " + item.name +
                                   " when you no longer need it.");
      }
    }
    return {"done", warning, {}};
  }

  outcome afterFailedCopy(const planItem& item, const std::string& backup, bool moved, bool sent, problem p) {
    const std::string to = target.join(item.name);
    if (moved) {
      if (auto e = target.restore(backup, to)) {
        if (target.remote() && lost()) return {"uncertain", uncertainItem(item.name, backup), {}};
        std::string note = " The original could not be restored and is kept as " + baseName(backup) + " in the same folder.";
        p.next += note;
        p.noRetry = true;
        return {"failed", std::move(p), note};
      }
      return failedWith(p);
    }
    if (sent && target.remote() && lost())
      // A move aside that went out unanswered may have happened: the
      // original may be under the backup's name.
      return {"uncertain", uncertainItem(item.name, backup), {}};
    if (item.action == "create-file" && p.code == "DESTINATION_EXISTS") return failedWith(destinationChanged(item.name));
    return failedWith(p);
  }

  static bool isMissing(const error& e) { return e.is(ENOENT) || noSuchFile(e); }

  std::optional<problem> sameLocalFolder(const std::string& to) {
    auto* local = dynamic_cast<localSide*>(&target);
    std::string last;
    auto folder = local->parentOf(to, last);
    if (!folder) return destinationChanged(baseName(to));
    auto beneath = statFile(folder->fd());
    auto byPath = beneath ? statPath(folderOf(to)) : beneath;
    if (!beneath || !byPath || beneath->st_dev != byPath->st_dev || beneath->st_ino != byPath->st_ino)
      return destinationChanged(relativeName(to));
    return std::nullopt;
  }

  std::string relativeName(const std::string& path) const {
    return path.size() > plan.localRoot.size() ? path.substr(plan.localRoot == "/" ? 1 : plan.localRoot.size() + 1)
                                              : path;
  }

  std::optional<problem> giveMode(const std::string& temporary, std::uint32_t mode) {
    auto* local = dynamic_cast<localSide*>(&target);
    std::string last;
    auto folder = local->parentOf(temporary, last);
    if (!folder) return explain("Prepare replacement", folder.failure());
    if (auto e = chmodIn(folder->fd(), last, mode))
      return explain("Prepare replacement", error::system(e->number(), "chmod " + temporary));
    return std::nullopt;
  }

  outcome runOne(const planItem& item) {
    if (item.action == "create-folder") return createFolder(item);
    if (item.action == "delete") return deleteItem(item);
    return runItem(item);
  }

  std::optional<problem> interrupted() {
    if (!ended()) return std::nullopt;
    bool allDone = true;
    for (const auto& r : results.items) allDone = allDone && r.state == "done";
    if (allDone) return std::nullopt;
    if (progress.stalled())
      return noRetry(planIssue("TRANSFER_STALLED", "The update stopped making progress",
                               "No data moved for " + describeDuration(transferStallTimeout) +
                                   ". Files already updated are kept. Compare the folders again before starting "
                                   "a new update."));
    auto why = ctx.err();
    if (why && why->type() == error::kind::deadline)
      return noRetry(planIssue("TRANSFER_TIME_LIMIT",
                               "The update reached the " + describeDuration(transferMaxDuration) + " limit",
                               "Files already updated are kept. Split the update into smaller parts."));
    return planStopped();
  }

  // An item's outcome as its result; whether the run goes on after it.
  bool record(std::size_t i, outcome o) {
    if (o.state != "done" && o.state != "uncertain" && o.error && ended()) o.error = itemStopped(o.restoreNote);
    results.items[i].state = std::move(o.state);
    results.items[i].error = std::move(o.error);
    progress.touch();
    return results.items[i].state == "done";
  }

  // The end of the stretch of new files that starts at `first`.
  std::size_t createsFrom(std::size_t first) const {
    std::size_t end = first;
    while (end < plan.items.size() && plan.items[end].action == "create-file") ++end;
    return end;
  }

  // Lanes of the run's session for a stretch of new files: each upload
  // publishes from a temporary of its own and each download from a part
  // file of its own, so the copies overlap their round trips. A plan never
  // adds sessions to the connection: a server that serves one channel at a
  // time (or drops the connection when asked for one more) would end the
  // run's own session with copies in flight, leaving them uncertain, where
  // a folder transfer can simply go again.
  int lanes() {
    const wire& w = server.session();
    if (target.remote() && !w.hardlink && !w.atomicRename) return 1;  // no upload can publish
    return sftpMaxLanes;
  }

  // The new files [first, end) on the lanes of the run's session. Whether
  // every one was done.
  bool runCreates(std::size_t first, std::size_t end) {
    createHandOut hand(first, end);
    const int n = static_cast<int>(std::min<std::size_t>(end - first, static_cast<std::size_t>(lanes())));
    server.session().lanes(n, [&](wire& lane) {
      remoteSide side(plan.remoteRoot, lane, lane.ctx ? *lane.ctx : server.own(), deps.digests);
      planSide& from = target.remote() ? source : side;
      planSide& to = target.remote() ? static_cast<planSide&>(side) : target;
      planRun on{deps, ctx, progress, plan, from, to, side, account, verify, {}, {}, {}, verifyTurn};
      while (auto i = hand.take(ctx)) {
        outcome o = on.runItem(plan.items[*i]);
        std::lock_guard lock(hand.mu);
        if (!record(*i, std::move(o))) hand.stopped = true;
      }
    });
    std::lock_guard lock(hand.mu);
    return !hand.stopped;
  }

  // Each server folder the plan copies files into is swept of crash
  // leftovers, on the run's own session before the first copy, so no copy
  // lane waits for a listing.
  void sweepTargets() {
    if (!target.remote()) return;
    std::set<std::string> folders;
    for (const planItem& item : plan.items)
      if (item.action == "create-file" || item.action == "replace") folders.insert(target.dir(target.join(item.name)));
    const std::string swept = sweepAccount(account);
    for (const std::string& folder : folders) {
      if (ended()) return;
      (void)server.underPlan(ctx, [&] {
        sweepSFTPUploads(server.session(), folder, deps.sweeps, swept);
        return true;
      });
    }
  }

  // The whole run: whether it got past the pre-check, and its problem.
  std::pair<bool, std::optional<problem>> execute() {
    bool stale = false;
    if (auto p = precheck(stale)) return {stale, p};
    sweepTargets();
    for (std::size_t i = 0; i < plan.items.size();) {
      if (ended()) break;
      const std::size_t end = createsFrom(i);
      if (end - i > 1 && lanes() > 1) {
        if (!runCreates(i, end)) break;
        i = end;
        continue;
      }
      if (!record(i, runOne(plan.items[i]))) break;
      ++i;
    }
    return {true, interrupted()};
  }
};

// Kills the session once the plan's context ends: at once after a stall or
// the time limit, else after the grace, unless the run ended first.
class sessionKiller {
 public:
  sessionKiller(const context& plan, context session, transferProgress& progress)
      : session_(std::move(session)) {
    thread_ = std::jthread([this, plan, &progress] {
      pollfd ends[2] = {{plan.cancelFd(), POLLIN, 0}, {runEnded_.cancelFd(), POLLIN, 0}};
      while (!plan.done() && !runEnded_.done()) (void)waitOn(ends, 2, -1);
      if (runEnded_.done()) return;
      auto why = plan.err();
      const bool now = progress.stalled() || (why && why->type() == error::kind::deadline);
      if (now || !runEnded_.waitFor(planCancelGrace)) session_.cancel();
    });
  }
  ~sessionKiller() {
    runEnded_.cancel();
    if (thread_.joinable()) thread_.join();
    session_.cancel();
  }

 private:
  context session_;
  context runEnded_;
  std::jthread thread_;
};

std::uint64_t planBytes(const updatePlan& plan) {
  std::uint64_t total = 0;
  for (const planItem& item : plan.items)
    if (item.source.kind == "file") total += static_cast<std::uint64_t>(item.source.size);
  return total;
}

}  // namespace

entry planSide::contentEntry(const std::string& name, const planStat& st) const {
  entry e;
  e.name = name;
  e.path = join(name);
  e.kind = st.kind;
  e.size = st.size;
  e.sizeKnown = st.sizeKnown;
  e.modified = st.modified;
  return e;
}

std::string namesList(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < namesShown; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  if (names.size() > namesShown) out += " and " + std::to_string(names.size() - namesShown) + " more";
  return out;
}

problem uncertainItem(const std::string& name, const std::string& backup) {
  std::string next = "Check " + name + " on the server before starting a new update.";
  if (!backup.empty()) next += " The original may be kept as " + baseName(backup) + " in the same folder.";
  return noRetry(planIssue("PLAN_UNCERTAIN", "The connection ended while this item was being updated", next));
}

planAnswer executePlan(const planDeps& deps, const context& ctx, transferProgress& progress,
                       const updatePlan& plan, const profile& server, bool verify) {
  progress.setTreeTotal(planBytes(plan));
  context session = ctx.withoutCancel().withCancel();
  sessionKiller killer(ctx, session, progress);

  planResult result;
  for (const planItem& item : plan.items) result.items.push_back(planItemResult{item.name, "skipped", {}});

  planAnswer answer;
  bool ran = false;
  auto opened = openSession(deps.ssh, session, server, transferMaxDuration, false, [&](wire& w) -> std::optional<problem> {
    auto root = rooted::openReal(plan.localRoot);
    if (!root) return explain("Open local folder", root.failure());
    localSide local(plan.localRoot, std::move(*root), deps.digests);
    remoteSide remote(plan.remoteRoot, w, w.ctx ? *w.ctx : session, deps.digests);
    const bool upload = plan.direction == "upload";
    planSide& source = upload ? static_cast<planSide&>(local) : remote;
    planSide& target = upload ? static_cast<planSide&>(remote) : local;
    planRun run{deps, ctx, progress, plan, source, target, remote, server, verify, std::move(result), {}, {}};
    auto [past, p] = run.execute();
    ran = past;
    result = std::move(run.results);
    answer.error = std::move(p);
    return std::nullopt;
  });
  if (opened) {
    answer.error = opened;
    return answer;
  }
  if (ran) answer.result = std::move(result);
  return answer;
}

}  // namespace corvidel
