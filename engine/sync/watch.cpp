/*
 * Watches local folders by scanning them at intervals and uploads files that are new or changed,
 * while local deletions are only reported. watchRegistry::start checks a request, records the
 * files already there as synced and starts a thread in watcher::loop. Each cycle compares a fresh
 * scan with files_, and a pending file that has kept still long enough goes to upload, which sends
 * a private copy made by snapshot. A watcher's mu_ guards its records but is released during
 * scans, copies and transfers, so upload looks its record up again afterwards. Stopping only
 * cancels and retires a watcher; reap or the registry's destructor joins its thread.
 */
#include "sync/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "system/atomic_file.hpp"
#include "system/file_io.hpp"
#include "system/private_folder.hpp"

namespace corvidel {

namespace {

constexpr std::string_view watchStage = "Watch and upload";

problem watchProblem(std::string code, std::string title, std::string next) {
  return issue(std::string(watchStage), std::move(code), std::move(title), std::move(next));
}

std::int64_t unixMillis(watchClock::time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string countFiles(std::size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

problem tooManyFiles(std::size_t limit) {
  return watchProblem("WATCH_TOO_MANY_FILES", "The folder has more than " + std::to_string(limit) + " files",
                      "Watch a smaller folder, or exclude folders such as build output.");
}

// --- Pattern matching over UTF-8 characters ---------------------------------

std::size_t charLength(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 shifted right by 5 is 6, so 2 bytes. A stray continuation
  // byte or invalid lead counts as one character, and the cut below keeps a truncated sequence
  // inside the text.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return std::min(n, s.size() - i);
}

std::uint32_t charAt(std::string_view s, std::size_t i, std::size_t n) {
  auto c = static_cast<unsigned char>(s[i]);
  if (n == 1) return c;
  // `n` must come from charLength at the same position. For the bytes C3 A9 the mask is 0x1F,
  // leaving 3; shifting by 6 and adding 0x29 gives 0xE9.
  std::uint32_t v = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return v;
}

// A bracket expression starting at p[at] == '['. Sets `end` past its "]";
// false in `valid` when it never closes or a range is incomplete.
bool classMatch(std::string_view p, std::size_t at, std::uint32_t ch, std::size_t& end, bool& valid) {
  std::size_t i = at + 1;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false, first = true;
  while (true) {
    if (i >= p.size()) {
      valid = false;
      return false;
    }
    // A "]" in first place is an ordinary character, also after the negation sign, so "[]a]"
    // matches "]" or "a".
    if (p[i] == ']' && !first) {
      end = i + 1;
      break;
    }
    if (p[i] == '/') {
      valid = false;
      return false;
    }
    std::size_t n = charLength(p, i);
    std::uint32_t lo = charAt(p, i, n), hi = lo;
    i += n;
    // A "-" just before the closing bracket is literal: "[a-]" matches "a" or "-", while "[a-c]"
    // is a range.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      n = charLength(p, i);
      hi = charAt(p, i, n);
      i += n;
      if (hi < lo) {
        valid = false;
        return false;
      }
    }
    // The loop goes on after a match, because the caller needs `end` and the rest of the
    // expression still has to prove valid.
    if (lo <= ch && ch <= hi) matched = true;
    first = false;
  }
  return matched != negate;
}

// Walks the pattern as the matcher will. For a bracket expression, classMatch is run with a dummy
// character just to learn whether it closes and where it ends; backslashes are refused because
// there is no escaping.
bool validPatternBody(std::string_view p) {
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '\\') return false;
    if (p[i] == '[') {
      std::size_t end = 0;
      bool valid = true;
      (void)classMatch(p, i, 0, end, valid);
      if (!valid) return false;
      i = end;
      continue;
    }
    i += charLength(p, i);
  }
  return true;
}

}  // namespace

// --- Exclude patterns ---------------------------------------------------------

const std::vector<std::string>& defaultWatchExcludes() {
  static const std::vector<std::string> defaults{".git/", "node_modules/", ".DS_Store", "*.swp", "*~", ".corvidel-*"};
  return defaults;
}

bool validWatchPattern(std::string_view pattern) { return validPatternBody(pattern); }

bool watchPatternMatch(std::string_view p, std::string_view t) {
  // An invalid pattern matches nothing. The check also means that a bracket expression met below
  // is known to close.
  if (!validPatternBody(p)) return false;
  // starP is the place of the latest "*" in the pattern, starT the place in the text up to which
  // that star has taken characters.
  std::size_t px = 0, tx = 0, starP = std::string_view::npos, starT = 0;
  while (px < p.size() || tx < t.size()) {
    if (px < p.size()) {
      const char c = p[px];
      if (c == '*') {
        starP = px++;
        starT = tx;
        continue;
      }
      if (tx < t.size()) {
        const std::size_t tl = charLength(t, tx);
        if (c == '?') {
          if (t[tx] != '/') {
            ++px;
            tx += tl;
            continue;
          }
        } else if (c == '[') {
          std::size_t end = 0;
          bool valid = true;
          // The "/" test comes first because a negated class such as "[!a]", or a range spanning
          // it, would otherwise accept the separator.
          if (t[tx] != '/' && classMatch(p, px, charAt(t, tx, tl), end, valid)) {
            px = end;
            tx += tl;
            continue;
          }
        } else {
          const std::size_t pl = charLength(p, px);
          if (p.substr(px, pl) == t.substr(tx, tl)) {
            px += pl;
            tx += tl;
            continue;
          }
        }
      }
    }
    // Let the last "*" take one more character, never a "/".
    if (starP != std::string_view::npos && starT < t.size() && t[starT] != '/') {
      starT += charLength(t, starT);
      px = starP + 1;
      tx = starT;
      continue;
    }
    return false;
  }
  return true;
}

// The defaults come first and do not count towards the limit on user patterns. Blank entries are
// dropped, and a pattern already in the list, such as "*.swp", is not added twice.
result<std::vector<std::string>> watchExcludes(const std::vector<std::string>& user) {
  if (user.size() > watchMaxPatterns)
    return watchProblem("WATCH_EXCLUDE", "Too many exclude patterns",
                        "Use at most " + std::to_string(watchMaxPatterns) + " patterns.");
  std::vector<std::string> out = defaultWatchExcludes();
  for (const std::string& given : user) {
    const std::string p(trimSpace(given));
    if (p.empty()) continue;
    std::string_view body = p;
    // The trailing "/" is taken off for the check only; the stored pattern keeps it, because
    // watchExcluded reads it as "folders only".
    if (body.back() == '/') body.remove_suffix(1);
    const bool onlySlashes = p.find_first_not_of('/') == std::string::npos;
    // The length is given because the set begins with a NUL character, which would end an ordinary
    // C string at once.
    const bool badChars = p.find_first_of(std::string_view("\0\r\n\\", 4)) != std::string::npos;
    if (onlySlashes || badChars || p.size() > 256 || !validPatternBody(body))
      return watchProblem("WATCH_EXCLUDE", "This exclude pattern cannot be used: " + p,
                          "Use patterns such as *.log, build/ or docs/*.tmp.");
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// A pattern without an inner "/" is tested against the last name at any depth, one with it against
// the whole relative path. "build/" therefore excludes the folder "src/build", while "/build/"
// excludes only "build" at the top.
bool watchExcluded(std::string_view rel, bool folder, const std::vector<std::string>& patterns) {
  const std::size_t slash = rel.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  for (std::string_view p : patterns) {
    if (!p.empty() && p.back() == '/') {
      if (!folder) continue;
      // This has to happen before the search for "/" below, or "build/" would be taken for a path
      // from the top.
      p.remove_suffix(1);
    }
    if (p.find('/') != std::string_view::npos) {
      if (!p.empty() && p.front() == '/') p.remove_prefix(1);
      if (watchPatternMatch(p, rel)) return true;
    } else if (watchPatternMatch(p, last)) {
      return true;
    }
  }
  return false;
}

// --- Scanning -----------------------------------------------------------------

watchSig watchSigOf(const struct stat& st) {
  // Size and modification time in nanoseconds, so 2 s and 5 ns become 2000000005. The cast before
  // the multiplication keeps the arithmetic in 64 bits.
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Walks the tree with its own stack instead of recursion. Trouble with the watched folder itself
// is a fault, trouble below it only skips that part. When `tooMany` is set, the file list is
// incomplete and must not be compared with an earlier one.
watchScan scanWatchRoot(const rooted& root, const std::vector<std::string>& patterns, std::size_t limit) {
  watchScan out;
  std::vector<std::string> folders{""};  // still to read, the next on top
  while (!folders.empty()) {
    const std::string rel = std::move(folders.back());
    folders.pop_back();
    // Subfolders are opened without following links, so a folder swapped for a link after its
    // parent was listed is not entered.
    auto fd = rel.empty() ? openIn(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                          : root.openAt(rel, O_RDONLY | O_DIRECTORY, 0, rooted::links::never);
    if (!fd) {
      // The root's failure has to be told apart from an empty folder; otherwise the cycle would
      // take every known file as deleted.
      if (rel.empty()) {
        out.fault = error::system(fd.failure().number(), "open .");
        return out;
      }
      continue;  // an unreadable folder is skipped with everything in it
    }
    auto d = folderCursor::adopt(std::move(*fd));
    if (!d) {
      if (rel.empty()) {
        out.fault = error::system(d.failure().number(), "read .");
        return out;
      }
      continue;
    }
    std::vector<std::string> names;
    for (;;) {
      auto e = d->next();
      if (!e) {
        if (rel.empty()) {
          out.fault = error::system(e.failure().number(), "read .");
          return out;
        }
        break;
      }
      if (!*e) break;
      names.push_back(std::move((*e)->name));
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> subfolders;
    for (const std::string& name : names) {
      std::string child = rel.empty() ? name : rel + "/" + name;
      // A path that is not valid UTF-8 is left out, and for a folder that means everything in it.
      if (!validUTF8(child)) continue;
      // Links are not followed here, so a link counts neither as a folder nor as a regular file
      // and drops out below.
      auto seen = statIn(d->fd(), name, AT_SYMLINK_NOFOLLOW);
      if (!seen) continue;
      const struct stat& st = *seen;
      if (S_ISDIR(st.st_mode)) {
        // An excluded folder is never read, so its content costs nothing and does not count
        // towards the limit.
        if (!watchExcluded(child, true, patterns)) subfolders.push_back(std::move(child));
        continue;
      }
      if (!S_ISREG(st.st_mode) || !validName(name) || watchExcluded(child, false, patterns)) continue;
      // Tested before the insertion: exactly `limit` files are accepted, and the next one sets
      // tooMany.
      if (out.files.size() >= limit) {
        out.tooMany = true;
        return out;
      }
      out.files.emplace(std::move(child), watchEntry{watchSigOf(st), {st.st_dev, st.st_ino}});
    }
    // Pushed in reverse because the stack is read from its end: with subfolders a and b, b goes in
    // first and a is read next.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) folders.push_back(std::move(*it));
  }
  return out;
}

watchScan scanWatchFolder(const std::string& folder, const std::vector<std::string>& patterns, std::size_t limit) {
  auto root = rooted::openReal(folder);
  if (!root) {
    watchScan out;
    out.fault = root.failure();
    return out;
  }
  return scanWatchRoot(*root, patterns, limit);
}

std::string watchLinkIn(const rooted& root, std::string_view rel) {
  // Tests each step from the top: for "a/b/c.txt" these are "a", "a/b" and the file. The first
  // link found is returned. An empty answer means that no link was found, which includes a path
  // that no longer exists.
  std::string prefix;
  std::size_t from = 0;
  while (from <= rel.size()) {
    std::size_t slash = rel.find('/', from);
    if (slash == std::string_view::npos) slash = rel.size();
    // Kept because a refused lookup of "a/b" points at the link above it, "a", and not at the step
    // being tested.
    const std::string before = prefix;
    if (!prefix.empty()) prefix += '/';
    prefix += rel.substr(from, slash - from);
    auto st = root.lstat(prefix, rooted::links::never);
    if (!st) {
      // Refused because a link on the way leads out of the root.
      if (st.failure().is(ELOOP) || st.failure().is(EXDEV)) return before.empty() ? prefix : before;
      return "";
    }
    if (S_ISLNK(st->st_mode)) return prefix;
    from = slash + 1;
  }
  return "";
}

// --- The clock ------------------------------------------------------------------

namespace {

// The real time source. loop and cycle reach time only through the watchClock interface, so
// another clock can take its place.
class systemClock final : public watchClock {
 public:
  time now() override { return std::chrono::system_clock::now(); }
  bool wait(const context& ctx, std::chrono::milliseconds d) override { return ctx.waitFor(d); }
};

}  // namespace

std::shared_ptr<watchClock> systemWatchClock() { return std::make_shared<systemClock>(); }

problem watchNotFound() {
  return watchProblem("WATCH_NOT_FOUND", "This watcher is no longer running", "Start watching the folder again.");
}

// --- One watcher --------------------------------------------------------------------

struct watcher::copy {
  // Holding the folder here keeps the copy on disk for as long as `path` is being uploaded.
  privateFolder folder;
  std::string path;
};

// The caller must hold mu_; event is the form for callers that do not. Once the list is longer
// than watchMaxEvents, the oldest entries go.
void watcher::eventLocked(std::string kind, std::string code, std::string path, std::string text, json params) {
  watchEvent e{unixMillis(clock_->now()), std::move(kind), std::move(path), std::move(text), std::move(code),
               std::move(params)};
  events_.push_back(std::move(e));
  if (events_.size() > watchMaxEvents) events_.erase(events_.begin(), events_.end() - watchMaxEvents);
}

void watcher::event(std::string kind, std::string code, std::string path, std::string text, json params) {
  std::lock_guard lock(mu_);
  eventLocked(std::move(kind), std::move(code), std::move(path), std::move(text), std::move(params));
}

// The fields read before the lock are set by start before the thread runs and stay as they are.
// Those the thread changes are read under one lock, so the counts and events belong together;
// events are given newest first.
watchInfo watcher::info() {
  watchInfo i;
  i.id = id;
  i.connectionId = connectionID;
  i.localPath = local;
  i.remotePath = remote;
  i.exclude = exclude;
  i.started = unixMillis(started);
  std::lock_guard lock(mu_);
  i.state = paused_ ? "paused" : "active";
  i.files = static_cast<std::int64_t>(files_.size());
  for (const auto& [rel, f] : files_) {
    if (f.state == "failed") ++i.failed;
    if (f.state == "pending") ++i.pending;
  }
  i.uploaded = uploaded_;
  i.current = current_;
  i.events.assign(events_.rbegin(), events_.rend());
  return i;
}

void watcher::setPaused(bool paused) {
  std::lock_guard lock(mu_);
  // Repeating the current state adds no event. Pausing does not break off a running upload; the
  // cycle looks at paused_ again before the next file.
  if (paused_ == paused) return;
  paused_ = paused;
  if (paused) eventLocked("info", "WATCH_PAUSED", "", "Paused. Changes are uploaded after resuming.");
  else eventLocked("info", "WATCH_RESUMED", "", "Resumed");
}

bool watcher::finished() {
  std::lock_guard lock(doneMu_);
  return done_;
}

// False when the limit passes first. The condition is tested before waiting, so a loop that has
// already ended is reported at once.
bool watcher::waitDone(std::chrono::milliseconds limit) {
  std::unique_lock lock(doneMu_);
  return doneCv_.wait_for(lock, limit, [this] { return done_; });
}

// The path is looked up without following a link, and device and inode must equal those noted at
// the start. A new folder under the old name therefore does not count as the same.
bool watcher::sameFolder() {
  auto st = lstatPath(local);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  return watchIdentity{st->st_dev, st->st_ino} == localInfo;
}

// The watcher stays registered but paused. If it is resumed while the folder still differs, the
// next cycle ends here again.
void watcher::folderChanged() {
  setPaused(true);
  event("failed", "WATCH_FOLDER_CHANGED", "",
        "The watched folder was moved or replaced. Watching was paused and nothing was uploaded.");
}

// Waits before each cycle, so the first scan comes one interval after the start. The loop ends
// when the wait is broken off or the connection is gone.
void watcher::loop() {
  while (!clock_->wait(ctx, registry_->interval)) {
    if (!services_->connected || !services_->connected(connectionID)) {
      // Stops only if the registry still holds this very watcher under its id. The call is
      // possible from the watcher's own thread because stop never joins it.
      if (auto self = registry_->get(id); self && self.get() == this) registry_->stop(self, "WATCH_STOPPED_CLOSED");
      break;
    }
    cycle();
  }
  std::lock_guard lock(doneMu_);
  // The thread's last step: reap joins only watchers that report being finished, and after this
  // lock is released the loop uses nothing of the watcher any more.
  done_ = true;
  doneCv_.notify_all();
}

// One round: check the folder, scan it, bring files_ up to date, then upload what is ready.
// cycleMu_ allows one round at a time, and mu_ is taken only for short steps so that info can
// answer during a long upload.
void watcher::cycle() {
  std::lock_guard cycleLock(cycleMu_);
  if (ctx.done()) return;
  {
    std::lock_guard lock(mu_);
    if (paused_) return;
  }
  if (!sameFolder()) return folderChanged();
  auto root = rooted::openReal(local);
  // The folder may be replaced between the look at its path and the opening, so the opened handle
  // is compared too. The scan then works from that handle.
  if (root) {
    if (auto rootInfo = statFile(root->fd());
        rootInfo && !(watchIdentity{rootInfo->st_dev, rootInfo->st_ino} == localInfo))
      return folderChanged();
  }
  watchScan scan;
  if (root) scan = scanWatchRoot(*root, exclude, registry_->fileLimit);
  else scan.fault = root.failure();
  if (scan.tooMany) {
    setPaused(true);
    event("failed", "WATCH_TOO_MANY_FILES", "",
          tooManyFiles(registry_->fileLimit).title + ". Watching was paused.",
          json{{"limit", registry_->fileLimit}});
    return;
  }
  // Leaving before the comparison keeps the records as they are; an empty failed scan would read
  // as the deletion of every file.
  if (scan.fault) {
    event("failed", "WATCH_LOCAL_UNREADABLE", "",
          "The local folder could not be read. Nothing was changed on the server.");
    return;
  }

  const watchClock::time now = clock_->now();
  std::vector<std::string> deleted, ready;
  {
    std::lock_guard lock(mu_);
    for (auto& [rel, entry] : scan.files) {
      auto it = files_.find(rel);
      if (it != files_.end()) {
        watchFile& f = it->second;
        // An unchanged file keeps its state, so a failed one is not tried again until its size,
        // time or identity changes. Each change restarts `since`, which holds back a file still
        // being written until it has rested for `settle`.
        if (f.sig == entry.sig && f.info == entry.info) continue;
        f.sig = entry.sig;
        f.info = entry.info;
        f.state = "pending";
        f.since = now;
        f.lastCode.clear();
        continue;
      }
      watchFile f{entry.sig, entry.info, now, "pending", false, {}};
      // A file deleted locally after it was on the server is remembered in gone_. When the name
      // comes back, its upload may replace the server's copy instead of counting as new.
      if (gone_.erase(rel)) f.onServer = true;
      files_.emplace(rel, std::move(f));
    }
    for (auto it = files_.begin(); it != files_.end();) {
      if (scan.files.count(it->first)) {
        // Only names are collected here, because upload takes mu_ itself and runs after this block
        // has released it.
        if (it->second.state == "pending" && now - it->second.since >= registry_->settle) ready.push_back(it->first);
        ++it;
        continue;
      }
      if (it->second.onServer) gone_.insert(it->first);
      deleted.push_back(it->first);
      it = files_.erase(it);
    }
  }
  for (const std::string& rel : deleted)
    event("deleted", "WATCH_DELETED_LOCALLY", rel, "Deleted locally – not removed from server");
  // The cycle's uploads share one session, ended with the cycle.
  std::shared_ptr<keptSession> session;
  // A kept session is asked for only when something is ready; without a keepSession service the
  // uploads get a null session.
  if (!ready.empty() && services_->keepSession) session = services_->keepSession(ctx);
  for (const std::string& rel : ready) {
    if (ctx.done()) break;
    {
      std::lock_guard lock(mu_);
      if (paused_) break;
    }
    upload(rel, session);
  }
}

// Copies the file into a private folder, so the transfer reads content that later edits cannot
// alter. The file must match the scanned signature and identity before opening, after opening and
// at the end. `changed` leaves the record pending for a later cycle; `link` and `fault` fill their
// output arguments.
watcher::snapshotOutcome watcher::snapshot(const std::string& rel, const watchSig& sig, const watchIdentity& info,
                                           std::unique_ptr<copy>& out, std::string& link,
                                           std::optional<problem>& fault) {
  if (!sameFolder()) return snapshotOutcome::folderChanged;
  auto root = rooted::openReal(local);
  if (!root) {
    fault = explain("Read local folder", root.failure());
    return snapshotOutcome::fault;
  }
  if (auto st = statFile(root->fd()); !st || !(watchIdentity{st->st_dev, st->st_ino} == localInfo))
    return snapshotOutcome::folderChanged;

  // The optional step callback gets -1 before the file is examined, and later the number of bytes
  // copied so far.
  if (services_->copyStep) services_->copyStep(rel, -1);
  link = watchLinkIn(*root, rel);
  if (!link.empty()) return snapshotOutcome::link;
  // A mismatch may come from a link put in the way since the first look, so the path is searched
  // again to report the right cause.
  auto changed = [&] {
    link = watchLinkIn(*root, rel);
    return link.empty() ? snapshotOutcome::changed : snapshotOutcome::link;
  };
  auto same = [&](const struct stat& s) {
    return S_ISREG(s.st_mode) && watchIdentity{s.st_dev, s.st_ino} == info && watchSigOf(s) == sig;
  };
  auto seen = root->lstat(rel, rooted::links::never);
  if (!seen || !same(*seen)) return changed();
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place. What was really
  // opened is then checked through the handle, not the path.
  auto file = root->openAt(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, rooted::links::never);
  if (!file) return changed();
  auto opened = statFile(file->get());
  if (!opened || !same(*opened)) return changed();

  // Copies go to the data folder when there is one. The prefix in the folder's name is how
  // cleanStaleCopies finds those left behind there.
  const std::string base = services_->dataFolder.empty() ? temporaryFolderBase() : services_->dataFolder;
  auto folder = privateFolder::makeIn(base, std::string(watchCopyPrefix));
  if (!folder) {
    fault = explain("Prepare upload", folder.failure());
    return snapshotOutcome::fault;
  }
  const std::string name = baseName(rel);
  // O_EXCL demands a new file, and mode 0600 lets only the owner read the copy.
  auto target = folder->root().openAt(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, rooted::links::never);
  if (!target) {
    fault = explain("Prepare upload", target.failure());
    return snapshotOutcome::fault;  // the folder goes with `folder`
  }
  std::array<char, 1 << 16> buffer{};
  std::int64_t copied = 0;
  std::optional<error> failure;
  while (true) {
    // Tested before every block of at most 64 KiB, so stopping a watcher does not wait for a large
    // file to be copied.
    if (ctx.done()) {
      failure = error::cancelled();
      break;
    }
    if (services_->copyStep) services_->copyStep(rel, copied);
    auto n = readSome(file->get(), buffer.data(), buffer.size());
    if (!n) {
      failure = error::system(n.failure().number(), "read " + rel);
      break;
    }
    if (*n == 0) break;
    failure = writeAll(target->get(), std::string_view(buffer.data(), *n), "write copy of " + rel);
    if (failure) break;
    copied += static_cast<std::int64_t>(*n);
  }
  if (!failure) {
    // Closing can still report a failed write, so the copy counts as complete only after it.
    if (auto e = closeFile(std::move(*target))) failure = error::system(e->number(), "close copy of " + rel);
  }
  if (failure) {
    // A cancelled copy is passed off as `changed`, on which upload returns without an event or a
    // new state.
    if (ctx.done()) return snapshotOutcome::changed;
    fault = explain("Read local file", *failure);
    return snapshotOutcome::fault;
  }
  // Catches edits made during the copying. If the scan saw 100 bytes and 120 were copied because
  // the file grew, the copy is dropped.
  if (auto st = statFile(file->get()); !st || !unchangedFile(*opened, *st) || copied != sig.size)
    return snapshotOutcome::changed;
  // Built before the next line moves the folder away.
  const std::string path = folder->path() + "/" + name;
  out = std::make_unique<copy>(copy{std::move(*folder), path});
  return snapshotOutcome::ok;
}

// Creates the missing server folders on the way to `folder`. dirs_ remembers those known to exist
// and starts with the watched remote folder, so files directly in it need neither the gate nor a
// session here.
std::optional<problem> watcher::ensureFolder(const std::string& folder) {
  {
    std::lock_guard lock(mu_);
    if (dirs_.count(folder)) return std::nullopt;
  }
  std::function<void()> release = services_->tryGate ? services_->tryGate() : nullptr;
  if (!release) return busyProblem();
  // Calls the release function on every way out, including a failed session.
  struct releaser {
    std::function<void()>& fn;
    ~releaser() { fn(); }
  } releaseGate{release};
  // The folders below the watched one on the way to the target, from the top.
  std::vector<std::string> chain;
  // For remote "/srv" and folder "/srv/a/b" this collects "/srv/a/b" and "/srv/a"; the reversal
  // puts the parent first, as mkdir needs it. The length test ends the walk at the remote folder.
  for (std::string f = folder; f.size() > remote.size(); f = folderOf(f)) chain.push_back(f);
  std::reverse(chain.begin(), chain.end());
  return services_->session(ctx, server, [&](wire& w) -> std::optional<problem> {
    for (const std::string& f : chain) {
      {
        std::lock_guard lock(mu_);
        if (dirs_.count(f)) continue;
      }
      if (auto made = w.mkdir(f)) {
        // A failed mkdir is accepted when a folder is already there. Otherwise the mkdir problem
        // is reported, not that of the stat.
        auto st = w.stat(f);
        if (!st || st->kind() != "folder") return explain("Create server folder", *made);
      }
      std::lock_guard lock(mu_);
      dirs_.insert(f);
    }
    return std::nullopt;
  });
}

// Sends one pending file and records the outcome. The signature taken at the start identifies the
// version being sent; afterwards the record is updated only if it still has that signature.
void watcher::upload(const std::string& rel, const std::shared_ptr<keptSession>& session) {
  watchSig sig;
  watchIdentity info;
  bool onServer = false;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(rel);
    if (it == files_.end() || it->second.state != "pending") return;
    sig = it->second.sig;
    info = it->second.info;
    onServer = it->second.onServer;
  }
  std::unique_ptr<copy> snap;
  std::string link;
  std::optional<problem> fault;
  switch (snapshot(rel, sig, info, snap, link, fault)) {
    case snapshotOutcome::changed:
      return;
    case snapshotOutcome::folderChanged:
      return folderChanged();
    case snapshotOutcome::link: {
      std::lock_guard lock(mu_);
      auto it = files_.find(rel);
      // A record with a newer signature is left alone. "failed" stops further attempts until the
      // file itself changes.
      if (it != files_.end() && it->second.sig == sig) {
        it->second.state = "failed";
        it->second.lastCode = "WATCH_SKIPPED_SYMLINK";
      }
      eventLocked("failed", "WATCH_SKIPPED_SYMLINK", rel,
                  "Not uploaded: " + link +
                      " is a link now. Links are never followed, so nothing outside the watched folder was sent.",
                  json{{"link", link}});
      return;
    }
    case snapshotOutcome::ok:
    case snapshotOutcome::fault:
      break;
  }
  // A fault while copying skips the transfer and is then judged below like a transfer problem:
  // wait or fail.
  std::optional<problem> outcome = fault;
  if (!outcome) {
    const std::string relFolder = rel.find('/') == std::string::npos ? "" : folderOf(rel);
    const std::string serverFolder = relFolder.empty() ? remote : cleanPath(remote + "/" + relFolder);
    outcome = ensureFolder(serverFolder);
    if (!outcome) {
      watchUpload up;
      {
        std::lock_guard lock(mu_);
        // The counter keeps transfer ids apart when the same file is sent again, as in
        // "watch-w3-7" and "watch-w3-8".
        ++seq_;
        current_ = rel;
        up.transferId = "watch-" + id + "-" + std::to_string(seq_);
      }
      up.server = server;
      up.connectionId = connectionID;
      // The data comes from the private copy, while the path shown is that of the watched file.
      up.source = snap->path;
      up.shownSource = cleanPath(local + "/" + rel);
      up.path = serverFolder;
      // Only a file already taken to be on the server may be replaced there; a new local file must
      // not overwrite one of the same name.
      up.overwrite = onServer;
      up.session = session;
      outcome = services_->upload(ctx, up);
      std::lock_guard lock(mu_);
      current_.clear();
    }
  }
  if (ctx.done()) return;  // the copy goes with `snap`

  // An outcome marked as a warning still means that the file arrived; its title is added to the
  // event.
  const bool success = !outcome || outcome->warning;
  std::lock_guard lock(mu_);
  auto it = files_.find(rel);
  // The record is gone or describes a newer version. The upload still counts, and a newer version
  // learns that it will replace a server file, but its state stays as it is.
  if (it == files_.end() || !(it->second.sig == sig)) {
    if (success) {
      if (it != files_.end()) it->second.onServer = true;
      ++uploaded_;
    }
    return;
  }
  watchFile& f = it->second;
  if (success) {
    f.state = "synced";
    f.onServer = true;
    f.lastCode.clear();
    ++uploaded_;
    std::string text = onServer ? "Replaced on the server" : "Uploaded";
    json params;
    if (outcome) {
      text += " – " + outcome->title;
      params = json{{"cause", outcome->code}, {"title", outcome->title}};
    }
    eventLocked(onServer ? "replaced" : "uploaded", onServer ? "WATCH_REPLACED" : "WATCH_UPLOADED", rel, text,
                std::move(params));
    return;
  }
  // Codes after which the file stays pending, so the next cycle tries again. Any other code makes
  // it failed.
  static const std::set<std::string, std::less<>> waiting{
      "BUSY", "UNREACHABLE", "SOURCE_CHANGED", "RECONNECT_PAUSED", "TRANSFER_STALLED", "CONNECTION_CLOSED",
      "NO_SHARED_CONNECTION"};
  const std::string& code = outcome->code;
  if (waiting.count(code)) {
    // The file was still changing, so its rest period starts over.
    if (code == "SOURCE_CHANGED") f.since = clock_->now();
    // An event is written only when the cause differs from the last one, so a long outage gives
    // one line per file, not one per cycle.
    if (code != f.lastCode)
      eventLocked("waiting", "WATCH_BUSY_RETRY", rel, "Waiting: " + outcome->title,
                  json{{"cause", code}, {"title", outcome->title}});
    f.lastCode = code;
    return;
  }
  f.state = "failed";
  f.lastCode = code;
  if (code == "DESTINATION_EXISTS")
    eventLocked("failed", "WATCH_EXISTS_ON_SERVER", rel,
                "Not uploaded: a file with this name already exists on the server and new files never replace it",
                json{{"cause", code}});
  else
    eventLocked("failed", "WATCH_FAILED", rel, "Failed: " + outcome->title,
                json{{"cause", code}, {"title", outcome->title}});
}

// --- The registry ---------------------------------------------------------------

watchRegistry::watchRegistry() : now(systemWatchClock()) {}

// All watchers are cancelled before the first join, so they wind down side by side. The threads
// use pointers to this registry and its services and must have ended before either goes.
watchRegistry::~watchRegistry() {
  std::vector<std::shared_ptr<watcher>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, w] : m_) all.push_back(w);
    m_.clear();
    for (auto& w : retired_) all.push_back(w);
    retired_.clear();
  }
  for (auto& w : all) w->ctx.cancel();
  for (auto& w : all) {
    std::jthread t;
    {
      std::lock_guard lock(w->doneMu_);
      // The thread is taken out under the lock but joined outside it, because loop needs doneMu_
      // for its last step and would otherwise never end.
      t = std::move(w->task_);
    }
    if (t.joinable()) t.join();
  }
}

void watchRegistry::reap() {
  std::vector<std::shared_ptr<watcher>> ended;
  {
    std::lock_guard lock(mu_);
    // Running watchers stay in front and are kept; only finished ones are joined, so this hardly
    // waits.
    auto it = std::partition(retired_.begin(), retired_.end(), [](const auto& w) { return !w->finished(); });
    ended.assign(it, retired_.end());
    retired_.erase(it, retired_.end());
  }
  for (auto& w : ended) {
    std::jthread t;
    {
      std::lock_guard lock(w->doneMu_);
      t = std::move(w->task_);
    }
    if (t.joinable()) t.join();
  }
}

// Checks the request, scans the folder, and only then registers the watcher and starts its thread.
// A refusal at any point before registration leaves no watcher behind.
result<watchInfo> watchRegistry::start(const startRequest& r) {
  reap();
  if (auto p = checkConnectionID(r.connectionId)) return *p;
  checkedProfile c = checked(r.server);
  if (c.fault) return *c.fault;
  const profile p = c.value;
  if (protocolOf(p) != "sftp")
    return watchProblem("WATCH_SFTP_ONLY", "Watch and upload needs an SFTP connection",
                        "FTP and FTPS cannot replace server files safely. Connect with SFTP to watch a folder.");
  std::optional<profile> conn = services.connected ? services.connected(r.connectionId) : std::nullopt;
  if (!conn)
    return watchProblem("WATCH_NOT_CONNECTED", "Connect to the server first",
                        "Open the connection, then start watching the folder.");
  // The tab may have moved to another server since the request was prepared, so the profile of the
  // open connection must have the same signature.
  if (signature(checked(*conn).value) != signature(p))
    return watchProblem("WATCH_NOT_CONNECTED", "This tab is connected to another server",
                        "Open the server folder in this tab again, then start watching.");
  // Both paths are checked as every other path the page sends: at most
  // 4,096 bytes, absolute and already clean, never cleaned here into a
  // folder the page did not name.
  const std::string& local = r.localPath;
  if (!validItemPath(local))
    return watchProblem("WATCH_LOCAL_PATH", "Open the local folder first",
                        "Open the folder on this computer that you want to watch.");
  auto unavailable = [] {
    return watchProblem("WATCH_LOCAL_PATH", "The local folder is unavailable",
                        "Open an existing folder on this computer. Links to folders are not watched.");
  };
  auto seen = lstatPath(local);
  if (!seen || !S_ISDIR(seen->st_mode)) return unavailable();
  struct stat st = *seen;
  if (!validItemPath(r.remotePath) || r.remotePath.find_first_of("\r\n") != std::string::npos)
    return watchProblem("WATCH_REMOTE_PATH", "Open the server folder first",
                        "Open the server folder that should receive the files.");
  const std::string& remote = r.remotePath;
  auto patterns = watchExcludes(r.exclude);
  if (!patterns) return patterns.failure();

  // Reads m_, so the caller must hold mu_.
  auto exists = [&] {
    for (const auto& [id, w] : m_)
      if (w->connectionID == r.connectionId && w->local == local && w->remote == remote) return true;
    return false;
  };
  auto existsProblem = [] {
    return watchProblem("WATCH_EXISTS", "This folder is already being watched", "Its status is shown under Watching.");
  };
  auto limitProblem = [] {
    return watchProblem("WATCH_LIMIT", "Corvidel already watches " + std::to_string(watchMaxWatchers) + " folders",
                        "Stop a watcher under Watching before starting another one.");
  };
  {
    // An early answer that saves the scan. The lock is released afterwards because a scan of a
    // large folder would block the whole registry.
    std::lock_guard lock(mu_);
    if (exists()) return existsProblem();
    if (m_.size() >= watchMaxWatchers) return limitProblem();
  }

  auto root = rooted::openReal(local);
  if (!root) {
    const error& e = root.failure();
    // The folder vanished or became a link after the first look, which gets the same answer as if
    // it had been so then.
    if (e.is(ENOENT) || e.is(ENOTDIR) || e.is(ELOOP)) return unavailable();
    return explain("Read local folder", e);
  }
  auto rootInfo = statFile(root->fd());
  if (!rootInfo) return explain("Read local folder", error::system(rootInfo.failure().number(), "stat " + local));
  // The identity kept for later comparison comes from the same handle that is scanned, not from
  // the earlier look at the path.
  st = *rootInfo;
  watchScan scan = scanWatchRoot(*root, *patterns, fileLimit);
  if (scan.tooMany) return tooManyFiles(fileLimit);
  if (scan.fault) return explain("Read local folder", *scan.fault);

  auto w = std::make_shared<watcher>();
  w->connectionID = r.connectionId;
  w->server = p;
  w->local = local;
  w->localInfo = {st.st_dev, st.st_ino};
  w->remote = remote;
  w->exclude = std::move(*patterns);
  w->ctx = context::background().withCancel();
  w->registry_ = this;
  w->clock_ = now;
  w->services_ = &services;
  w->started = now->now();
  w->dirs_.insert(remote);
  // Files present at the start count as synced and on the server. None is uploaded now, and a
  // later change to one is sent as a replacement.
  for (auto& [rel, e] : scan.files) w->files_.emplace(rel, watchFile{e.sig, e.info, w->started, "synced", true, {}});

  {
    std::lock_guard lock(mu_);
    // Checked again: another start of the same pair may have won meanwhile.
    if (exists()) return existsProblem();
    if (m_.size() >= watchMaxWatchers) return limitProblem();
    w->num = ++next_;
    w->id = "w" + std::to_string(w->num);
    m_[w->id] = w;
  }
  w->event("info", "WATCH_STARTED", "",
           "Watching " + local + " – " + remote + " on the server. " + countFiles(scan.files.size()) +
               " at the start; nothing was uploaded.",
           json{{"local", local}, {"remote", remote}, {"count", scan.files.size()}});
  {
    // task_ is guarded by doneMu_, as in reap and the destructor. The thread holds a plain
    // pointer, so the watcher must stay in m_ or retired_ until it is joined.
    std::lock_guard lock(w->doneMu_);
    w->task_ = std::jthread([raw = w.get()] { raw->loop(); });
  }
  return w->info();
}

std::shared_ptr<watcher> watchRegistry::get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  return it == m_.end() ? nullptr : it->second;
}

std::vector<watchInfo> watchRegistry::list() {
  reap();
  std::vector<std::shared_ptr<watcher>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, w] : m_) all.push_back(w);
  }
  // Sorted by number because the map goes by id text, where "w10" comes before "w2".
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->num < b->num; });
  std::vector<watchInfo> out;
  for (auto& w : all) out.push_back(w->info());
  return out;
}

// Moves the watcher to retired_ and cancels it without waiting for its thread. If two callers stop
// the same one, only the first finds it registered and writes the event; an empty reason writes
// none.
void watchRegistry::stop(const std::shared_ptr<watcher>& w, std::string_view reason) {
  bool registered = false;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(w->id);
    if (it != m_.end() && it->second == w) {
      m_.erase(it);
      retired_.push_back(w);
      registered = true;
    }
  }
  w->ctx.cancel();
  if (!registered || reason.empty()) return;
  if (reason == "WATCH_STOPPED_CLOSED") w->event("info", "WATCH_STOPPED_CLOSED", "", "Stopped: the connection was closed");
  else w->event("info", std::string(reason), "", "Stopped");
}

void watchRegistry::stopConnection(const std::string& connectionId) {
  // Gathered first and stopped after the lock is released, since stop takes mu_ itself.
  std::vector<std::shared_ptr<watcher>> of;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, w] : m_)
      if (w->connectionID == connectionId) of.push_back(w);
  }
  for (auto& w : of) stop(w, "WATCH_STOPPED_CLOSED");
}

// Removes every folder in the data folder whose name starts with the copy prefix. A running
// upload's copy has that prefix too, so this belongs before the first watcher starts. Any failure
// ends the clean-up silently or skips the entry.
void watchRegistry::cleanStaleCopies() {
  if (services.dataFolder.empty()) return;
  auto data = rooted::openReal(services.dataFolder);
  if (!data) return;
  auto names = data->names();
  if (!names) return;
  for (const std::string& n : *names) {
    if (n.rfind(watchCopyPrefix, 0) != 0) continue;
    auto st = data->lstat(n, rooted::links::never);
    if (st && S_ISDIR(st->st_mode)) (void)data->removeAll(n, rooted::links::never);
  }
}

}  // namespace corvidel
