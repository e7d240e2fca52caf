#include "ssh/sftp_prefetch.hpp"

#include <algorithm>

#include "core/paths.hpp"
#include "ssh/sftp_listing.hpp"

namespace corvidel {

namespace {

// Folders read at once: with up to `sftpDirWindow` READDIRs each, at most
// 16 × 16 requests wait on the server, and a tree of small folders keeps the
// session busy while the walk looks at one listing.
constexpr std::size_t prefetchFolders = 16;
// Entries read ahead and not yet asked for by the walk (each folder counts
// one more, so empty folders are bounded too): some 200 bytes an entry, so
// about 40 MiB. At the bound, read-ahead waits for the walk.
constexpr std::size_t prefetchHeld = 200000;

error prefetchStopped() { return error::text("reading stopped"); }
error prefetchNotAFolder() { return error::text("not a folder"); }
error prefetchInvalidId() { return error::text("invalid SFTP response id"); }
error prefetchNothingDue() { return error::text("no SFTP reply due"); }

}  // namespace

struct folderPrefetch::folderRead {
  std::string path;      // as the walk asks for it
  std::string relative;  // below the walk's first folder
  walkPlace place;
  bool known = false;  // its place in the walk is known, so its subfolders can be read ahead
  // A plain subfolder of a listing read here: its path is already the
  // server's own (the parent's canonical path and a name holding no "/"),
  // so no REALPATH is asked.
  bool canonical = false;
  int depth = 0;
  int opening = 0;  // LSTAT, REALPATH and OPENDIR replies still due
  std::optional<error> lstatFailed, realpathFailed, opendirFailed;
  attributes itself;
  std::string handle;
  bool open = false;  // the server holds the handle until its CLOSE
  int reading = 0;    // READDIRs in flight
  std::size_t window = 2;
  bool ended = false;             // the server said end of folder
  std::optional<error> failure;   // of the READDIRs, or reading stopped
  listing l;
  std::string prefix;
  std::size_t counted = 0;  // its part of held_
  bool wanted = false;      // the walk waits for it: never paused
  bool dropped = false;     // the walk passed it over
  bool done = false;
  std::optional<error> refused;  // why its listing cannot be had
};

folderPrefetch::folderPrefetch(wire& w, prefetchRules rules) : w_(w), rules_(std::move(rules)) {
  // What one reply leads to (the next folders, their READDIRs and CLOSEs)
  // goes out in one write.
  w_.hold();
}

folderPrefetch::~folderPrefetch() { (void)settle(); }

fallible<listing> folderPrefetch::read(const std::string& folder) {
  if (settled_) return listFolder(w_, folder, rules_.strict);
  auto f = take(folder);
  if (!f) return *broken_;
  if (f->refused) return *f->refused;
  return std::move(f->l);
}

checkedListing folderPrefetch::readChecked(const std::string& folder) {
  if (settled_) {
    auto a = w_.stat(folder);
    if (!a) return {a.failure(), a.failure()};
    if (a->kind() != "folder") return {*a, prefetchNotAFolder()};
    return {*a, listFolder(w_, folder, rules_.strict)};
  }
  auto f = take(folder);
  if (!f) return {*broken_, *broken_};
  fallible<attributes> itself = f->lstatFailed ? fallible<attributes>(*f->lstatFailed) : fallible<attributes>(f->itself);
  if (f->refused) return {std::move(itself), *f->refused};
  return {std::move(itself), std::move(f->l)};
}

std::optional<error> folderPrefetch::settle() {
  if (settled_) return std::nullopt;
  settling_ = true;
  queued_.clear();
  queuedAt_.clear();
  for (auto& [path, f] : reads_)
    if (!f->done && !f->failure) f->failure = prefetchStopped();
  // A paused folder has nothing in flight to bring it to its CLOSE.
  auto waiting = std::move(paused_);
  paused_.clear();
  for (folderRead* f : waiting) advance(f);
  while (!due_.empty() && !broken_) pump();
  std::optional<error> failed = broken_;
  if (auto e = w_.release(); e && !failed) failed = e;
  // After a failure the session drains what is still due itself, or stays
  // out of step for every later request.
  if (auto e = w_.settle(); e && !failed) failed = e;
  due_.clear();
  reads_.clear();
  placed_.clear();
  dropped_.clear();
  held_ = 0;
  active_ = 0;
  settled_ = true;
  return failed;
}

std::unique_ptr<folderPrefetch::folderRead> folderPrefetch::take(const std::string& folder) {
  folderRead* f = nullptr;
  if (auto it = reads_.find(folder); it != reads_.end()) {
    f = it->second.get();
  } else if (auto q = queuedAt_.find(folder); q != queuedAt_.end()) {
    auto node = queued_.extract(q->second);
    queuedAt_.erase(q);
    f = begin(std::move(node.mapped()));
  } else {
    // Only the walk's first folder has a known place; one asked for beyond
    // the prediction is read on its own.
    auto fresh = std::make_unique<folderRead>();
    fresh->path = folder;
    fresh->known = first_;
    f = begin(std::move(fresh));
  }
  first_ = false;
  f->wanted = true;
  if (f->known) passedBefore(f->place);
  if (paused_.erase(f)) advance(f);
  fill();
  while (!f->done && !broken_) {
    pump();
    fill();
  }
  if (!f->done) return nullptr;  // kept until settled: replies may still name it
  auto node = reads_.extract(folder);
  if (f->known) placed_.erase(f->place);
  release(*f);
  if (held_ < prefetchHeld) {
    auto waiting = std::move(paused_);
    paused_.clear();
    for (folderRead* p : waiting) advance(p);
  }
  fill();
  return std::move(node.mapped());
}

folderPrefetch::folderRead* folderPrefetch::begin(std::unique_ptr<folderRead> owned) {
  folderRead* f = owned.get();
  f->counted = 1;
  ++held_;
  ++active_;
  if (f->known) placed_[f->place] = f;
  reads_[f->path] = std::move(owned);
  f->opening = (rules_.lstat ? 1 : 0) + (f->canonical ? 0 : 1) + 1;
  f->window = std::min<std::size_t>(2, std::max(1, sftpDirWindow));
  if (f->canonical) f->l.path = f->path;
  // Sent together: the server answers them in this order, so the folder
  // opened is the one the LSTAT and REALPATH just saw.
  auto path = [f](fields& q) { q.str(f->path); };
  if (rules_.lstat && !send(sftp::LSTAT, f, step::lstat, path)) return f;
  if (!f->canonical && !send(sftp::REALPATH, f, step::realpath, path)) return f;
  send(sftp::OPENDIR, f, step::opendir, path);
  return f;
}

// The walk visits folders in the order of their places, so one it asks for
// ends every folder placed before it: those it passed over (a folder it
// found it had seen, or left for a limit) are never asked for.
void folderPrefetch::passedBefore(const walkPlace& place) {
  for (auto it = queued_.begin(); it != queued_.end() && it->first < place;) {
    queuedAt_.erase(it->second->path);
    it = queued_.erase(it);
  }
  for (auto it = placed_.begin(); it != placed_.end() && it->first < place;) {
    folderRead* f = it->second;
    it = placed_.erase(it);
    auto node = reads_.extract(f->path);
    drop(std::move(node.mapped()));
  }
}

void folderPrefetch::drop(std::unique_ptr<folderRead> owned) {
  release(*owned);
  if (owned->done) return;
  folderRead* f = owned.get();
  f->dropped = true;
  if (!f->failure) f->failure = prefetchStopped();
  dropped_[f] = std::move(owned);
  if (paused_.erase(f)) advance(f);  // closes it, and it is gone
}

void folderPrefetch::fill() {
  while (!settling_ && !broken_ && active_ < prefetchFolders && held_ < prefetchHeld && !queued_.empty() &&
         !w_.stopped()) {
    auto node = queued_.extract(queued_.begin());
    queuedAt_.erase(node.mapped()->path);
    begin(std::move(node.mapped()));
  }
}

void folderPrefetch::pump() {
  if (due_.empty()) {
    broke(prefetchNothingDue());
    return;
  }
  auto r = w_.reply();
  if (!r) {
    broke(r.failure());
    return;
  }
  auto it = due_.find(r->id);
  if (it == due_.end()) {
    broke(prefetchInvalidId());
    return;
  }
  auto [f, s] = it->second;
  due_.erase(it);
  cursor& body = r->body;
  switch (s) {
    case step::lstat:
      if (auto e = expect(r->type, sftp::ATTRS, body)) {
        f->lstatFailed = e;
      } else {
        f->itself = body.attrs();
        if (body.err()) f->lstatFailed = *body.err();
      }
      break;
    case step::realpath:
      if (auto e = expect(r->type, sftp::NAME, body)) {
        f->realpathFailed = e;
      } else if (auto name = canonicalName(body); !name) {
        f->realpathFailed = name.failure();
      } else {
        f->l.path = std::move(*name);
      }
      break;
    case step::opendir:
      if (auto e = expect(r->type, sftp::HANDLE, body)) {
        f->opendirFailed = e;
      } else {
        f->handle = body.blob();
        if (body.err()) f->opendirFailed = *body.err();
        else f->open = true;
      }
      break;
    case step::readdir:
      --f->reading;
      // After a failure the rest is only drained, so the session stays in step.
      if (!f->failure) {
        if (auto e = expect(r->type, sftp::NAME, body)) {
          const int status = sftpStatusOf(*e);
          if (status == sftp::statusEOF) f->ended = true;
          else if (!(f->ended && status != 0)) f->failure = e;
        } else {
          const std::size_t before = f->l.entries.size();
          if (auto bad = appendNames(body, f->l, f->prefix, rules_.strict)) f->failure = bad;
          else if (f->reading == 0) f->window = std::min<std::size_t>(f->window * 2, std::max(1, sftpDirWindow));
          f->counted += f->l.entries.size() - before;
          held_ += f->l.entries.size() - before;
        }
      }
      advance(f);
      return;
    case step::close:
      return;  // its answer changes nothing
  }
  if (--f->opening == 0) opened(f);
}

void folderPrefetch::opened(folderRead* f) {
  if (rules_.lstat) {
    if (f->lstatFailed) f->refused = f->lstatFailed;
    else if (f->itself.kind() != "folder") f->refused = prefetchNotAFolder();
  }
  if (!f->refused) {
    if (f->realpathFailed) f->refused = f->realpathFailed;
    else if (f->opendirFailed) f->refused = f->opendirFailed;
    else if (f->failure) f->refused = f->failure;  // dropped or settling
  }
  if (f->refused) {
    close(f);
    finish(f);
    return;
  }
  f->l.parent = folderOf(f->l.path);
  f->prefix = f->l.path == "/" ? "/" : f->l.path + "/";
  advance(f);
}

// The READDIRs of one folder go out a window at a time: two first, then,
// once every one of the last window brought names, twice as many, up to
// `sftpDirWindow`. A small folder so costs the two it starts with, not the
// READDIRs sent after its last names were already on the way.
void folderPrefetch::advance(folderRead* f) {
  if (!f->ended && !f->failure && f->reading == 0) {
    if (!f->wanted && held_ >= prefetchHeld) {
      paused_.insert(f);
      return;
    }
    if (auto s = w_.stopped()) {
      f->failure = s;
    } else {
      for (std::size_t i = 0; i < f->window; ++i) {
        if (!send(sftp::READDIR, f, step::readdir, [f](fields& q) { q.blob(f->handle); })) return;
        ++f->reading;
      }
    }
  }
  if (f->reading > 0) return;
  if (f->failure) f->refused = f->failure;
  else sortEntries(f->l.entries);
  close(f);
  finish(f);
}

void folderPrefetch::close(folderRead* f) {
  if (!f->open) return;
  f->open = false;
  send(sftp::CLOSE, nullptr, step::close, [f](fields& q) { q.blob(f->handle); });
}

void folderPrefetch::finish(folderRead* f) {
  f->done = true;
  --active_;
  paused_.erase(f);
  if (f->dropped) {
    dropped_.erase(f);
    return;
  }
  if (f->refused) {
    // What a failed folder had read is no answer: its memory goes now.
    held_ -= f->counted - 1;
    f->counted = 1;
    f->l.entries.clear();
    return;
  }
  read_ += f->l.entries.size();
  if (f->known && !settling_) predict(*f);
}

void folderPrefetch::predict(const folderRead& f) {
  if (f.depth + 1 > rules_.maxDepth || read_ > rules_.maxEntries) return;
  const std::size_t n = f.l.entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    const entry& e = f.l.entries[i];
    if (e.kind != "folder" || e.linkItem) continue;
    std::string rel = f.relative.empty() ? e.name : f.relative + "/" + e.name;
    if (rules_.enters && !rules_.enters(e, rel)) continue;
    if (reads_.count(e.path) || queuedAt_.count(e.path)) continue;
    auto next = std::make_unique<folderRead>();
    next->path = e.path;
    next->relative = std::move(rel);
    next->known = true;
    next->canonical = true;
    next->depth = f.depth + 1;
    next->place = f.place;
    next->place.push_back(static_cast<std::uint32_t>(rules_.order == walkOrder::firstEntryFirst ? i : n - 1 - i));
    queuedAt_[next->path] = next->place;
    queued_[next->place] = std::move(next);
  }
}

bool folderPrefetch::send(std::uint8_t op, folderRead* f, step s, const filler& fill) {
  if (broken_) return false;
  auto id = w_.start(op, fill);
  if (!id) {
    broke(id.failure());
    return false;
  }
  due_[*id] = {f, s};
  return true;
}

void folderPrefetch::release(folderRead& f) {
  held_ -= f.counted;
  f.counted = 0;
}

void folderPrefetch::broke(error e) {
  if (!broken_) broken_ = std::move(e);
}

}  // namespace corvidel
