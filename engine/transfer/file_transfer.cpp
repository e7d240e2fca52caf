#include "transfer/file_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "transfer/partial_download.hpp"
#include "core/paths.hpp"
#include "system/disk_place.hpp"
#include "system/exclusive_rename.hpp"
#include "system/file_io.hpp"
#include "core/profile.hpp"
#include "system/rooted.hpp"
#include "ssh/ssh.hpp"
#include "transfer/transfer_problems.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

namespace {

// Modes of a new server file and folder; a local item that is more private
// keeps its own, narrower bits.
constexpr std::uint32_t newUploadMode = 0644;
constexpr std::uint32_t newFolderMode = 0755;
// Mode of the temporary file while it is written.
constexpr std::uint32_t temporaryMode = 0600;

constexpr const char* tempPhrase = " Temporary file: ";
constexpr std::string_view keptPartSentence =
    " The part already downloaded was kept: Resume download continues where it stopped.";

copiedFile fail(problem p, std::string leftover = {}) {
  copiedFile r;
  r.fault = std::move(p);
  r.leftover = std::move(leftover);
  return r;
}


void appendPhrase(problem& p, const std::string& temporary) {
  p.next += tempPhrase + baseName(temporary);
}

problem sourceChanged(std::string stage, std::string next) {
  return issue(std::move(stage), "SOURCE_CHANGED", "The local file changed", std::move(next));
}

problem serverChanged() { return serverFileChanged(); }

bool noSuchFile(const std::optional<error>& e) {
  return e && sftpStatusOf(*e) == sftp::statusNoSuchFile;
}

// The answer of a REMOVE of the temporary file: true when it is gone, else
// the phrase is added.
bool settleTemporary(const std::optional<error>& removal, const std::string& temporary, problem& p) {
  if (!removal || noSuchFile(removal)) return true;
  appendPhrase(p, temporary);
  return false;
}

// Aborts an upload after its OPEN: closes the handle unless the CLOSE was
// already sent, then removes the temporary file.
copiedFile abortUpload(wire& w, const std::string& handle, bool closeSent, const std::string& temporary,
                       problem p) {
  if (!closeSent) (void)w.closeHandle(handle);
  const bool gone = settleTemporary(w.remove(temporary), temporary, p);
  return fail(std::move(p), gone ? std::string() : temporary);
}

// The end of the operation's context, as the local side's error.
[[nodiscard]] std::optional<error> localStop(const transferOptions& o) {
  if (!o.ctx) return std::nullopt;
  return o.ctx->err();
}

}  // namespace

std::uint32_t uploadedMode(mode_t local, bool folder) {
  return (folder ? newFolderMode : newUploadMode) & local & 0777;
}

problem destinationExists() { return destinationFileExists("Check destination"); }

bool uploadTempName(std::string_view name) {
  constexpr std::string_view head = ".corvidel-", tail = ".part";
  if (name.size() != head.size() + 48 + tail.size()) return false;
  if (!name.starts_with(head) || !name.ends_with(tail)) return false;
  for (char c : name.substr(head.size(), 48))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// --- upload ------------------------------------------------------------------

result<openedSource> openUploadSource(const std::string& localPath) {
  auto looked = lstatPath(localPath);
  if (!looked) return explain("Open local file", error::system(looked.failure().number(), "lstat " + localPath));
  const struct stat& before = *looked;
  if (!S_ISREG(before.st_mode))
    return issue("Open local file", "FILE_REQUIRED", "Choose a regular file to upload",
                 "Links and special files are not transferred.");
  // Through the folder, never following a link, and without waiting: a FIFO
  // or a device put in the file's place since the look would otherwise hold
  // the open for good, beyond any cancel.
  auto root = rooted::open(folderOf(localPath));
  if (!root) return explain("Open local file", root.failure());
  auto file = root->openAt(baseName(localPath), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, rooted::links::never);
  if (!file) {
    // A link put in its place since the look.
    if (file.failure().is(ELOOP))
      return sourceChanged("Open local file", "Select the file again before uploading.");
    return explain("Open local file", file.failure());
  }
  auto seen = statFile(file->get());
  if (!seen) return explain("Open local file", error::system(seen.failure().number(), "fstat " + localPath));
  if (!S_ISREG(seen->st_mode) || seen->st_dev != before.st_dev || seen->st_ino != before.st_ino)
    return sourceChanged("Open local file", "Select the file again before uploading.");
  // Reads of the regular file it is block as they always did.
  if (auto e = setBlocking(file->get()))
    return explain("Open local file", error::system(e->number(), "fcntl " + localPath));
  return openedSource{std::move(*file), *seen};
}

namespace {

problem safeReplaceUnavailable(std::string stage) {
  return issue(std::move(stage), "SAFE_REPLACE_UNAVAILABLE", "This server cannot replace files atomically",
               "The original was kept. Use a server with the posix-rename@openssh.com extension.");
}

problem safeUploadUnavailable(std::string stage) {
  return issue(std::move(stage), "SAFE_UPLOAD_UNAVAILABLE", "This server cannot complete a protected upload",
               "Use an OpenSSH-compatible SFTP server with hard links enabled. Corvidel will preserve any "
               "existing file.");
}

problem permissionsNotSet(std::uint32_t finalMode) { return privatePermissionsKept(finalMode); }

// The ways a finished temporary upload gets its final name.
enum class publishWay {
  link,     // hardlink@openssh.com: a second name; never replaces
  replace,  // posix-rename@openssh.com: replaces the destination atomically
  rename,   // plain RENAME: an existing name is an error (draft-ietf-secsh-filexfer-02)
};

struct uploadNames {
  std::string temporary, destination;
  std::uint64_t size = 0;  // the bytes the temporary holds
};

// One publish and what both names hold right after it.
struct publishAttempt {
  std::optional<error> transport;
  std::optional<error> answer;  // the publish's own status
  checkedDestination destination, temporary;
};

checkedDestination lookedAt(exchangeResult& x, std::size_t i) {
  checkedDestination seen;
  seen.err = x.errors[i];
  if (!seen.err) {
    seen.attrs = x.replies[i].attrs();
    seen.err = x.replies[i].err();
  }
  return seen;
}

// The publish and the looks at both names travel together; the server
// answers in order, so the looks see the publish done.
publishAttempt tryPublish(wire& w, publishWay way, const uploadNames& n) {
  sftpRequest publish{sftp::EXTENDED, sftp::STATUS, {}};
  switch (way) {
    case publishWay::link:
      publish.fill = [&](fields& f) { f.str("hardlink@openssh.com").str(n.temporary).str(n.destination); };
      break;
    case publishWay::replace:
      publish.fill = [&](fields& f) { f.str("posix-rename@openssh.com").str(n.temporary).str(n.destination); };
      break;
    case publishWay::rename:
      publish.op = sftp::RENAME;
      publish.fill = [&](fields& f) { f.str(n.temporary).str(n.destination); };
      break;
  }
  auto x = w.exchange({publish,
                       {sftp::LSTAT, sftp::ATTRS, [&](fields& f) { f.str(n.destination); }},
                       {sftp::LSTAT, sftp::ATTRS, [&](fields& f) { f.str(n.temporary); }}});
  publishAttempt a;
  a.transport = x.transport;
  a.answer = x.errors[0];  // the lost connection, unless answered before it
  if (a.transport) return a;
  a.destination = lookedAt(x, 1);
  a.temporary = lookedAt(x, 2);
  return a;
}

// The name holds the upload: a regular file of its size (when the server
// tells sizes), and a rename took the temporary name with it.
bool confirmed(const publishAttempt& a, publishWay way, std::uint64_t size) {
  const attributes& d = a.destination.attrs;
  if (a.answer || a.destination.err || d.kind() != "file" || (d.sizeKnown && d.size != size)) return false;
  return way == publishWay::link || noSuchFile(a.temporary.err);
}

// What else may give the still free name the upload: a plain RENAME
// first, as it refuses an existing name by definition, then the atomic one.
std::vector<publishWay> fallbacksFor(const wire& w, publishWay first) {
  std::vector<publishWay> ways{publishWay::rename};
  if (first == publishWay::link && w.atomicRename) ways.push_back(publishWay::replace);
  return ways;
}

problem lostPublish(const error& e, const uploadNames& n) {
  problem p = explain("Complete upload", e);
  appendPhrase(p, n.temporary);
  return p;
}

// The server refused the publish: the name is as it was, the temporary goes.
copiedFile refusedPublish(wire& w, const uploadNames& n, bool replacing, const publishAttempt& a, copiedFile out) {
  problem p = explain("Complete upload", *a.answer);
  if (!replacing && !a.destination.err) p = destinationExists();
  if (settleTemporary(w.remove(n.temporary), n.temporary, p)) out.leftover.clear();
  out.fault = std::move(p);
  return out;
}

// The server said yes, yet the name does not hold the upload. The data
// stay under the temporary name and the problem names it; nobody removes
// it behind the user's back.
copiedFile unconfirmedPublish(const uploadNames& n, bool replacing, const publishAttempt& a, copiedFile out) {
  problem p = replacing ? safeReplaceUnavailable("Complete upload") : safeUploadUnavailable("Complete upload");
  out.leftover.clear();
  if (!noSuchFile(a.temporary.err)) {
    appendPhrase(p, n.temporary);
    out.kept = n.temporary;
  }
  out.fault = std::move(p);
  return out;
}

// The name holds the upload: a temporary name still there goes now.
copiedFile settlePublished(wire& w, const uploadNames& n, const publishAttempt& a, copiedFile out,
                           std::optional<std::uint32_t> modeRefused) {
  out.path = n.destination;
  if (!noSuchFile(a.temporary.err)) {
    auto e = w.remove(n.temporary);
    if (e && !noSuchFile(e)) {
      problem warn = warningIssue("Clean up upload", "TEMP_REMAINS", "The file was uploaded",
                                  "The temporary transfer file could not be removed.");
      appendPhrase(warn, n.temporary);
      out.fault = std::move(warn);
      return out;
    }
  }
  out.leftover.clear();
  if (modeRefused) out.fault = permissionsNotSet(*modeRefused);
  return out;
}

// Gives the checked temporary its final name, and removes the temporary
// name only once the final one is seen to hold the data. A server may
// answer OK without making the name (such servers exist): while the name
// is still free, the other ways that never replace are tried.
copiedFile publishUpload(wire& w, const uploadNames& n, bool replacing, std::optional<std::uint32_t> modeRefused) {
  copiedFile out;
  out.publishSent = true;
  out.leftover = n.temporary;
  publishAttempt a;
  // One publish and the look that travels with it; false when the
  // connection went.
  auto attempt = [&](publishWay way) {
    a = tryPublish(w, way, n);
    if (!a.answer) out.publishAnswered = true;
    if (a.transport) {
      out.fault = lostPublish(*a.transport, n);
      return false;
    }
    out.published = a.destination;
    return true;
  };
  publishWay way = replacing ? publishWay::replace : publishWay::link;
  if (!attempt(way)) return out;
  if (a.answer) return refusedPublish(w, n, replacing, a, std::move(out));
  for (publishWay next : fallbacksFor(w, way)) {
    if (confirmed(a, way, n.size) || !noSuchFile(a.destination.err)) break;
    way = next;
    if (!attempt(way)) return out;
  }
  if (!confirmed(a, way, n.size)) return unconfirmedPublish(n, replacing, a, std::move(out));
  return settlePublished(w, n, a, std::move(out), modeRefused);
}

// An upload once its local file is open: the names it travels under and
// the rules its destination is held to.
struct uploadStart {
  std::string localPath;
  openedSource source;
  uploadNames names;
  bool replacing = false;       // a confirmed replacement
  bool allowExisting = false;   // an existing regular destination may stay in the way (replaced or planned)
  std::uint32_t newMode = 0;    // the permissions of a file new on the server
  // Why this server cannot take the upload safely, or why no temporary
  // name could be made: told once the destination passed its check.
  std::optional<problem> unavailable;
};

// The local file opened and the upload's names and rules set; the server
// is not asked anything yet.
result<uploadStart> startUpload(const wire& w, const std::string& localPath, const std::string& serverFolder,
                                const transferOptions& o, const uploadExtras& x) {
  auto opened = openUploadSource(localPath);
  if (!opened) return opened.takeFailure();
  uploadStart s;
  s.localPath = localPath;
  s.source = std::move(*opened);
  s.replacing = o.overwrite && !x.planned;
  s.allowExisting = s.replacing || x.planned;
  s.newMode = x.mode ? *x.mode & 0777 : uploadedMode(s.source.st.st_mode, false);
  auto token = randomToken();
  s.names.destination = joinPath(serverFolder, baseName(localPath));
  s.names.temporary = joinPath(serverFolder, ".corvidel-" + (token ? *token : std::string(48, '0')) + ".part");
  s.names.size = static_cast<std::uint64_t>(s.source.st.st_size);
  if (s.replacing && !w.atomicRename) s.unavailable = safeReplaceUnavailable("Prepare upload");
  else if (!s.replacing && !w.hardlink) s.unavailable = safeUploadUnavailable("Prepare upload");
  else if (!token) s.unavailable = explain("Prepare upload", token.failure());
  return s;
}

// The destination as looked at: free, or (when allowed) a regular file
// whose permissions the upload then keeps. The final permissions, or why
// the upload may not go there.
result<std::uint32_t> checkServerDestination(const uploadStart& s, const attributes& a,
                                             const std::optional<error>& e) {
  if (e) {
    if (noSuchFile(e)) return s.newMode;
    return explain("Check server destination", *e);
  }
  if (!s.allowExisting) return destinationExists();
  if (a.kind() != "file") return regularDestinationRequired("Check server destination");
  return a.mode & 0777;
}

// The temporary file opened for writing, once the destination passed its
// check, with the final permissions that check set.
struct openedTemporary {
  std::string handle;
  std::uint32_t finalMode = 0;
  std::optional<problem> fault;
  bool mayRemain = false;  // the temporary may exist on the server
};

openedTemporary notOpened(problem p, bool mayRemain) { return {{}, 0, std::move(p), mayRemain}; }

filler openTemporaryFill(const std::string& temporary) {
  return [&temporary](fields& f) {
    f.str(temporary).u32(sftp::openWrite | sftp::openCreate | sftp::openExclusive).permissions(temporaryMode);
  };
}

// One round trip: the destination's check and the temporary file's OPEN.
openedTemporary checkAndOpen(wire& w, const uploadStart& s) {
  const uploadNames& n = s.names;
  auto x = w.exchange({{sftp::LSTAT, sftp::ATTRS, [&](fields& f) { f.str(n.destination); }},
                       {sftp::OPEN, sftp::HANDLE, openTemporaryFill(n.temporary)}});
  if (x.transport) return notOpened(explain("Check server destination", *x.transport), true);
  attributes a;
  if (!x.errors[0]) {
    a = x.replies[0].attrs();
    if (x.replies[0].err()) x.errors[0] = *x.replies[0].err();
  }
  const bool opened = !x.errors[1];
  const std::string handle = opened ? x.replies[1].blob() : std::string();
  auto mode = checkServerDestination(s, a, x.errors[0]);
  if (!mode) {
    problem refused = mode.takeFailure();
    if (opened) {
      auto y = w.exchange({{sftp::CLOSE, sftp::STATUS, [&](fields& f) { f.blob(handle); }},
                           {sftp::REMOVE, sftp::STATUS, [&](fields& f) { f.str(n.temporary); }}});
      const bool gone = settleTemporary(y.errors[1], n.temporary, refused);
      return notOpened(std::move(refused), !gone);
    }
    return notOpened(std::move(refused), sftpStatusOf(*x.errors[1]) == 0);
  }
  if (!opened)
    return notOpened(explain("Open server destination", *x.errors[1]), sftpStatusOf(*x.errors[1]) == 0);
  if (x.replies[1].err()) return notOpened(explain("Open server destination", *x.replies[1].err()), true);
  return {handle, *mode, std::nullopt, true};
}

// The destination's check from what the caller saw (or a look of its own),
// then the OPEN: a server that cannot take the upload is told only after an
// existing name.
openedTemporary checkThenOpen(wire& w, const uploadStart& s, const std::optional<checkedDestination>& checked) {
  attributes a;
  std::optional<error> e;
  if (checked) {
    a = checked->attrs;
    e = checked->err;
  } else {
    auto looked = w.stat(s.names.destination);
    if (looked) a = *looked;
    else e = looked.failure();
  }
  auto mode = checkServerDestination(s, a, e);
  if (!mode) return notOpened(mode.takeFailure(), false);
  if (s.unavailable) return notOpened(*s.unavailable, false);
  auto opened = w.call(sftp::OPEN, sftp::HANDLE, openTemporaryFill(s.names.temporary));
  if (!opened)
    return notOpened(explain("Open server destination", opened.failure()), sftpStatusOf(opened.failure()) == 0);
  std::string handle = opened->blob();
  if (opened->err()) return notOpened(explain("Open server destination", *opened->err()), true);
  return {std::move(handle), *mode, std::nullopt, true};
}

openedTemporary openTemporary(wire& w, const uploadStart& s, const std::optional<checkedDestination>& checked) {
  if (!checked && !s.unavailable) return checkAndOpen(w, s);
  return checkThenOpen(w, s, checked);
}

// The data written into the open temporary, its permissions set and its
// handle closed.
struct writtenUpload {
  std::optional<problem> fault;
  bool closeSent = false;  // the CLOSE went out with the last writes
  bool modeSet = false;    // the final permissions are on the temporary
};

// The local file's data for the upload. The reader stops one byte past the
// size examined, so a file that grows is noticed without reading all it
// grew by.
blockSource localReader(const uploadStart& s, const transferOptions& o) {
  return [&s, &o, readSoFar = std::uint64_t{0}](char* buffer, std::size_t capacity) mutable -> fallible<std::size_t> {
    if (auto e = localStop(o)) return *e;
    const std::uint64_t readLimit = s.names.size + 1;
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity, readLimit - readSoFar));
    if (want == 0) return std::size_t{0};
    auto k = readSome(s.source.fd.get(), buffer, want);
    if (!k) return error::system(k.failure().number(), "read " + s.localPath);
    readSoFar += *k;
    return *k;
  };
}

// The open file must still be what was examined, and the path must still
// name it: a save that replaced the file by a new one is a change too.
bool sourceUnchanged(const uploadStart& s) {
  const struct stat& ref = s.source.st;
  auto now = statFile(s.source.fd.get());
  if (!now || !unchangedFile(ref, *now)) return false;
  auto there = lstatPath(s.localPath);
  return there && there->st_dev == ref.st_dev && there->st_ino == ref.st_ino;
}

// The data, then FSETSTAT and CLOSE with the last writes once the local
// file proved unchanged.
writtenUpload writeUpload(wire& w, const uploadStart& s, const openedTemporary& t, transferProgress* progress,
                          const transferOptions& o) {
  const std::uint64_t refSize = s.names.size;
  bool unchangedAfter = false;
  finishWrite tail;
  tail.mode = t.finalMode;
  tail.ready = [&](std::uint64_t sent) {
    if (sent != refSize) return false;
    unchangedAfter = sourceUnchanged(s);
    return unchangedAfter;
  };
  blockSource source = localReader(s, o);
  writeResult wr = w.writeFile(
      t.handle, source, [&](std::uint64_t n) { if (progress) progress->add(static_cast<std::int64_t>(n)); },
      &tail);

  writtenUpload out;
  out.closeSent = tail.sent;
  if (wr.err)
    out.fault = explain(isLocalError(*wr.err) ? "Read local file" : "Write to server", *wr.err);
  else if (wr.sent != refSize)
    out.fault = sourceChanged("Read local file", "Wait for the file to finish saving, then try the upload again.");
  else if (!tail.sent || !unchangedAfter)
    out.fault = sourceChanged("Read local file", "Wait for it to finish saving, then try again.");
  else if (tail.closeErr)
    out.fault = explain("Close server file", *tail.closeErr);
  else
    out.modeSet = !tail.setErr || !w.setstat(s.names.temporary, t.finalMode & 0777);
  return out;
}

}  // namespace

copiedFile uploadWith(wire& w, const std::string& localPath, const std::string& serverFolder,
                      transferProgress* progress, const transferOptions& o, const uploadExtras& x) {
  auto start = startUpload(w, localPath, serverFolder, o, x);
  if (!start) return fail(start.takeFailure());
  const uploadNames& n = start->names;
  if (progress) progress->setTotal(n.size);

  const openedTemporary opened = openTemporary(w, *start, x.checked);
  if (opened.fault) return fail(*opened.fault, opened.mayRemain ? n.temporary : std::string());

  writtenUpload written = writeUpload(w, *start, opened, progress, o);
  if (written.fault) return abortUpload(w, opened.handle, written.closeSent, n.temporary, std::move(*written.fault));

  if (o.beforePublish) {
    if (auto p = o.beforePublish(n.temporary)) return abortUpload(w, opened.handle, true, n.temporary, *p);
  }
  // Once the publish is sent only the server's answer tells whether the
  // name holds the file: a Stop meanwhile waits for that answer, and one
  // that came first publishes nothing.
  stopHold hold(progress);
  if (hold.refused())
    return abortUpload(w, opened.handle, true, n.temporary, explain("Complete upload", error::cancelled()));
  return publishUpload(w, n, start->replacing, written.modeSet ? std::nullopt : std::optional(opened.finalMode));
}

// --- download ----------------------------------------------------------------

std::optional<problem> checkLocalDestination(const std::string& path, bool overwrite) {
  auto st = lstatPath(path);
  if (!st) {
    if (st.failure().is(ENOENT)) return std::nullopt;
    return explain("Check local destination", error::system(st.failure().number(), "lstat " + path));
  }
  if (!overwrite) return destinationExists();
  if (!S_ISREG(st->st_mode)) return regularDestinationRequired("Check local destination");
  return std::nullopt;
}

namespace {

// Without hard links: an empty placeholder is made exclusively under the
// destination's name, and only that same, still empty file is replaced.
[[nodiscard]] std::optional<error> publishByPlaceholder(int from, const std::string& fromName, int to,
                                          const std::string& toName) {
  auto ph = openIn(to, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!ph) return error::system(ph.failure().number(), "create " + toName);
  auto made = statFile(ph->get());
  if (!made) {
    ph->reset();
    (void)unlinkIn(to, toName);
    return error::system(made.failure().number(), "examine " + toName);
  }
  auto ours = [&](const fallible<struct stat>& now) {
    return now && now->st_dev == made->st_dev && now->st_ino == made->st_ino;
  };
  auto removeOurs = [&] {
    if (ours(statIn(to, toName, AT_SYMLINK_NOFOLLOW))) (void)unlinkIn(to, toName);
  };
  if (auto e = closeFile(std::move(*ph)); e && !e->is(EINTR)) {
    removeOurs();
    return error::system(e->number(), "close " + toName);
  }
  auto now = statIn(to, toName, AT_SYMLINK_NOFOLLOW);
  if (!ours(now) || now->st_size != 0) return error::system(EEXIST, "publish " + toName);
  if (auto e = renameIn(from, fromName, to, toName)) {
    removeOurs();
    return error::system(e->number(), "rename to " + toName);
  }
  return std::nullopt;
}

bool linkUnsupported(int e) { return e == EPERM || e == ENOTSUP || e == EOPNOTSUPP; }

}  // namespace

std::optional<error> publishLocal(const std::string& temporary, const std::string& destination,
                                  bool overwrite) {
  const std::string fromName = baseName(temporary), toName = baseName(destination);
  auto from = rooted::open(folderOf(temporary));
  if (!from) return from.failure();
  auto to = rooted::open(folderOf(destination));
  if (!to) return to.failure();
  if (overwrite) {
    if (auto st = statIn(to->fd(), toName, AT_SYMLINK_NOFOLLOW)) {
      if (!S_ISREG(st->st_mode)) return error::text("destination is no longer a regular file");
      if (auto e = chmodIn(from->fd(), fromName, st->st_mode & 0777))
        return error::system(e->number(), "chmod " + temporary);
    } else if (!st.failure().is(ENOENT)) {
      return error::system(st.failure().number(), "lstat " + destination);
    }
    if (auto e = renameIn(from->fd(), fromName, to->fd(), toName))
      return error::system(e->number(), "rename " + temporary);
    return std::nullopt;
  }
  // A second name never replaces anything.
  auto linked = linkIn(from->fd(), fromName, to->fd(), toName);
  if (!linked) return std::nullopt;
  if (!linkUnsupported(linked->number())) return error::system(linked->number(), "link " + destination);
  auto moved = renameExclusiveAt(from->fd(), fromName, to->fd(), toName);
  if (!moved || !exclusiveRenameUnsupported(*moved)) return moved;
  return publishByPlaceholder(from->fd(), fromName, to->fd(), toName);
}

namespace {

// Where a download lands: the server file's own name in the local folder,
// which must be a name this computer can hold, and a destination that may
// be written (unless the plan checked it).
result<std::string> downloadDestination(const std::string& serverPath, const std::string& localFolder,
                                        bool planned, bool replacing) {
  std::string trimmedPath = serverPath;
  while (trimmedPath.size() > 1 && trimmedPath.back() == '/') trimmedPath.pop_back();
  const std::string name = baseName(trimmedPath);
  if (!validName(name) || !validUTF8(name))
    return issue("Prepare download", "INVALID_NAME", "This file name is unavailable",
                 "Rename the remote file to a name supported by this computer.");
  std::string destination = joinPath(localFolder, name);
  if (!planned) {
    if (auto p = checkLocalDestination(destination, replacing)) return *p;
  }
  return destination;
}

std::optional<std::uint64_t> knownSize(const attributes& a) {
  if (!a.sizeKnown) return std::nullopt;
  return a.size;
}

bool sameServerFile(const attributes& a, const attributes& ref) {
  return a.kind() == "file" && a.size == ref.size && a.sizeKnown == ref.sizeKnown && a.modified == ref.modified;
}

// The server file's handle, closed at the end unless closed on purpose.
struct serverFileHandle {
  wire& w;
  std::string handle;
  bool open = true;
  ~serverFileHandle() {
    if (open) (void)w.closeHandle(handle);
  }
};

// A kept part goes on only when its last bytes are still the server's;
// otherwise the download starts again from 0. A transport error is the
// answer, to be treated as any failure of the connection.
[[nodiscard]] std::optional<problem> checkResumedPart(wire& w, const std::string& handle, partialDownload& part,
                                                      transferProgress* progress, bool& connectionLost) {
  if (part.start() == 0) return std::nullopt;
  auto same = verifySFTPTail(w, handle, part);
  if (!same) {
    connectionLost = true;
    return explain("Read server file", same.failure());
  }
  if (*same) return std::nullopt;
  if (auto e = part.restart()) return explain("Write local file", *e);
  if (progress) progress->resumeFrom(0);
  return std::nullopt;
}

// A failure of the data: a resumable one keeps the part and says so.
problem readFailure(const error& e, const transferOptions& o, partialDownload& part) {
  if (isSizeChanged(e)) return serverChanged();
  const bool ended = (o.ctx && o.ctx->done()) || e.find(error::kind::cancelled) || e.find(error::kind::deadline);
  if (ended || (!isLocalError(e) && sftpStatusOf(e) == 0)) return keptIfPossible(explain("Read server file", e), part);
  if (isLocalError(e)) return explain("Write local file", e);
  return explain("Read server file", e);
}

// The server file once more, through the handle and by its path: it must
// still be what the download began with. The three requests travel in one
// round trip and their answers are read in their order.
[[nodiscard]] std::optional<problem> confirmServerFile(wire& w, serverFileHandle& h, const std::string& serverPath,
                                                       const attributes& ref) {
  h.open = false;  // the CLOSE goes out with the checks
  auto x = w.exchange({{sftp::FSTAT, sftp::ATTRS, [&](fields& f) { f.blob(h.handle); }},
                       {sftp::CLOSE, sftp::STATUS, [&](fields& f) { f.blob(h.handle); }},
                       {sftp::LSTAT, sftp::ATTRS, [&](fields& f) { f.str(serverPath); }}});
  auto attrsOf = [&](std::size_t i) -> fallible<attributes> {
    if (x.errors[i]) return *x.errors[i];
    attributes a = x.replies[i].attrs();
    if (x.replies[i].err()) return *x.replies[i].err();
    return a;
  };
  auto after = attrsOf(0);
  if (!after) return explain("Read server file", after.failure());
  if (!sameServerFile(*after, ref)) return serverChanged();
  if (x.errors[1]) return explain("Close server file", *x.errors[1]);
  auto again = attrsOf(2);
  if (!again) {
    if (noSuchFile(again.failure())) return serverChanged();
    return explain("Read server file", again.failure());
  }
  if (!sameServerFile(*again, ref)) return serverChanged();
  return std::nullopt;
}

// The server file looked at by its path, and the local name it will take.
struct downloadStart {
  std::string destination;
  attributes ref;  // what the server file must still be at the end
};

result<downloadStart> checkDownload(wire& w, const std::string& serverPath, const std::string& localFolder,
                                    bool planned, bool replacing) {
  auto destination = downloadDestination(serverPath, localFolder, planned, replacing);
  if (!destination) return destination.takeFailure();
  auto looked = w.stat(serverPath);
  if (!looked) return explain("Open server file", looked.failure());
  if (looked->kind() != "file") return downloadFileRequired();
  return downloadStart{std::move(*destination), *looked};
}

// The open server file's data into the part: the handle must still show
// the file looked at, and a kept part's tail must still be the server's.
[[nodiscard]] std::optional<problem> receiveDownload(wire& w, const std::string& handle, partialDownload& part,
                                                     const attributes& ref, transferProgress* progress,
                                                     const transferOptions& o, bool resuming) {
  auto stillSame = w.fstat(handle);
  if (!stillSame) return explain("Read server file", stillSame.failure());
  if (!sameServerFile(*stillSame, ref)) return serverChanged();

  if (progress && resuming) progress->resumeFrom(part.start());
  bool connectionLost = false;
  if (auto p = checkResumedPart(w, handle, part, progress, connectionLost))
    return connectionLost ? keptIfPossible(std::move(*p), part) : std::move(*p);

  std::optional<error> failed;
  {
    // A crash meanwhile leaves a record the next attempt resumes from.
    partCheckpoints checkpoints(part);
    failed = w.readFileFrom(handle, part.start(), ref.size,
                            [&](std::uint64_t offset, std::string_view data) -> std::optional<error> {
                              if (auto e = localStop(o)) return e;
                              auto n = part.writeAt(data, offset);
                              if (!n) return part.placed(n.failure(), knownSize(ref));
                              if (progress) progress->add(static_cast<std::int64_t>(*n));
                              return std::nullopt;
                            });
  }
  if (failed) return readFailure(*failed, o, part);
  return std::nullopt;
}

copiedFile publishDownload(partialDownload& part, const std::string& destination, const transferOptions& o,
                           bool replacing) {
  if (auto e = part.close()) return fail(explain("Close local file", part.placed(*e, std::nullopt)));
  if (o.beforePublish) {
    if (auto p = o.beforePublish(part.part())) return fail(std::move(*p));
  }
  copiedFile out;
  out.publishSent = true;
  if (auto e = publishLocal(part.part(), destination, replacing))
    out.fault = explain("Complete download", part.placed(*e, std::nullopt));
  else out.path = destination;
  return out;
}

}  // namespace

problem keptIfPossible(problem p, partialDownload& part) {
  if (part.keep()) noteKeptPart(p);
  return p;
}

fallible<bool> verifySFTPTail(wire& w, std::string_view handle, const partialDownload& part) {
  auto tail = part.tail();
  if (!tail) return false;
  const std::uint64_t end = part.start();
  std::string server;
  for (std::uint64_t at = tail->offset; at < end;) {
    auto r = w.read(handle, at);
    if (!r) {
      if (sftpStatusOf(r.failure()) != 0) return false;
      return r.failure();
    }
    if (r->eof) return false;
    const std::uint64_t keep = std::min<std::uint64_t>(r->data.size(), end - at);
    server.append(r->data, 0, static_cast<std::size_t>(keep));
    at += keep;
  }
  return part.matchesTail(server);
}

copiedFile downloadWith(wire& w, const std::string& serverPath, const std::string& localFolder,
                        transferProgress* progress, const transferOptions& o, const downloadExtras& x) {
  const bool replacing = o.overwrite && !x.planned;
  auto start = checkDownload(w, serverPath, localFolder, x.planned, replacing);
  if (!start) return fail(start.takeFailure());
  const attributes& ref = start->ref;
  if (progress) progress->setTotal(ref.size);

  auto prepared = prepareDownload(localFolder, start->destination, x.resume, serverPath, ref.size, ref.sizeKnown,
                                  ref.modified);
  if (!prepared)
    return fail(explain("Open local destination", placedError(prepared.failure(), localFolder, knownSize(ref))));
  partialDownload& part = *prepared;

  auto opened = w.open(serverPath, sftp::openRead);
  if (!opened) return fail(explain("Open server file", opened.failure()));
  serverFileHandle h{w, *opened};
  if (auto p = receiveDownload(w, h.handle, part, ref, progress, o, !x.resume.empty())) return fail(std::move(*p));
  if (auto p = confirmServerFile(w, h, serverPath, ref)) return fail(std::move(*p));
  return publishDownload(part, start->destination, o, replacing);
}

// --- leftovers ---------------------------------------------------------------

std::optional<error> removeUploadTemp(wire& w, const std::string& temporary, std::int64_t writtenBefore) {
  const error refused = error::text("not a Corvidel temporary upload file");
  if (cleanPath(temporary) != temporary || !uploadTempName(baseName(temporary))) return refused;
  auto a = w.stat(temporary);
  if (!a) {
    if (noSuchFile(a.failure())) return std::nullopt;
    return a.failure();
  }
  if (a->kind() != "file") return refused;
  const bool anyAge = writtenBefore == std::numeric_limits<std::int64_t>::max();
  if (!anyAge && (a->modified <= 0 || a->modified >= writtenBefore))
    return error::text("a temporary upload file still in use");
  auto e = w.remove(temporary);
  if (noSuchFile(e)) return std::nullopt;
  return e;
}

bool cleanUpUpload(sshClient& ssh, const context& ctx, const std::string& temporary, const profile& p) {
  if (!uploadTempName(baseName(temporary))) return false;
  auto c = checked(p);
  if (c.fault) return false;
  if (ssh.backoff.paused(endpoint(c.value))) return false;
  bool removed = false;
  (void)openSession(ssh, ctx.withoutCancel(), c.value,
                    std::chrono::duration_cast<std::chrono::milliseconds>(uploadCleanupTimeout),
                    false, [&](wire& w) -> std::optional<problem> {
                      removed = !removeUploadTemp(w, temporary);
                      return std::nullopt;
                    });
  return removed;
}

void noteKeptPart(problem& p) {
  p.resumable = true;
  p.next = std::string(trimSpace(p.next + std::string(keptPartSentence)));
}

void reportUploadTemp(problem& p, const std::string& temporary, bool removed) {
  const std::string phrase = tempPhrase + baseName(temporary);
  auto erase = [&](const std::string& part) {
    for (auto at = p.next.find(part); at != std::string::npos; at = p.next.find(part))
      p.next.erase(at, part.size());
  };
  if (removed) {
    erase(phrase);
    erase(" The destination may hold a partial or temporary file.");
    erase(" An unfinished transfer may leave a temporary file.");
    const std::string before = "a complete, partial or temporary file";
    for (auto at = p.next.find(before); at != std::string::npos; at = p.next.find(before))
      p.next.replace(at, before.size(), "a complete file");
    p.next = std::string(trimSpace(p.next)) + " Corvidel removed the unfinished upload from the server.";
    return;
  }
  if (p.next.find(phrase) == std::string::npos) p.next += phrase;
}

void settleUploadTemp(sshClient& ssh, const context& ctx, const std::string& temporary, bool publishAnswered,
                      const profile& p, problem& fault) {
  if (temporary.empty()) return;
  const bool removed = !publishAnswered && cleanUpUpload(ssh, ctx, temporary, p);
  reportUploadTemp(fault, temporary, removed);
}

}  // namespace corvidel
