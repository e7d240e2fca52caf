#include "transfer/file_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "transfer/partial_download.hpp"
#include "core/paths.hpp"
#include "system/exclusive_rename.hpp"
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

copied fail(problem p) { return {{}, std::move(p)}; }


void appendPhrase(problem& p, const std::string& temporary) {
  p.next += tempPhrase + baseName(temporary);
}

bool uploadSameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

problem sourceChanged(std::string stage, std::string next) {
  return issue(std::move(stage), "SOURCE_CHANGED", "The local file changed", std::move(next));
}

problem serverChanged() { return serverFileChanged(); }

bool noSuchFile(const std::optional<error>& e) {
  return e && sftpStatusOf(*e) == sftp::statusNoSuchFile;
}

// The answer of a REMOVE of the temporary file: gone, or the phrase is added.
void settleTemporary(const std::optional<error>& removal, transferOptions& o, problem* p) {
  if (!removal || noSuchFile(removal)) {
    o.leftover.clear();
    return;
  }
  if (p) appendPhrase(*p, o.leftover);
}

// Aborts an upload after its OPEN: closes the handle unless the CLOSE was
// already sent, then removes the temporary file.
problem abortUpload(wire& w, const std::string& handle, bool closeSent, transferOptions& o,
                    problem p) {
  if (!closeSent) (void)w.closeHandle(handle);
  settleTemporary(w.remove(o.leftover), o, &p);
  return p;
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
  struct stat before {};
  if (::lstat(localPath.c_str(), &before) != 0)
    return explain("Open local file", error::system(errno, "lstat " + localPath));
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
  openedSource out{std::move(*file), {}};
  if (::fstat(out.fd.get(), &out.st) != 0)
    return explain("Open local file", error::system(errno, "fstat " + localPath));
  if (!S_ISREG(out.st.st_mode) || out.st.st_dev != before.st_dev || out.st.st_ino != before.st_ino)
    return sourceChanged("Open local file", "Select the file again before uploading.");
  // Reads of the regular file it is block as they always did.
  int flags = ::fcntl(out.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(out.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return explain("Open local file", error::system(errno, "fcntl " + localPath));
  return out;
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
problem refusedPublish(wire& w, const uploadNames& n, bool replacing, const publishAttempt& a,
                       transferOptions& o) {
  problem p = explain("Complete upload", *a.answer);
  if (!replacing && !a.destination.err) p = destinationExists();
  settleTemporary(w.remove(n.temporary), o, &p);
  return p;
}

// The server said yes, yet the name does not hold the upload. The data
// stay under the temporary name and the problem names it; nobody removes
// it behind the user's back.
problem unconfirmedPublish(const uploadNames& n, bool replacing, const publishAttempt& a, transferOptions& o) {
  problem p = replacing ? safeReplaceUnavailable("Complete upload") : safeUploadUnavailable("Complete upload");
  o.leftover.clear();
  if (noSuchFile(a.temporary.err)) return p;
  appendPhrase(p, n.temporary);
  o.kept = n.temporary;
  return p;
}

// The name holds the upload: a temporary name still there goes now.
copied settlePublished(wire& w, const uploadNames& n, const publishAttempt& a, transferOptions& o,
                       std::optional<std::uint32_t> modeRefused) {
  if (!noSuchFile(a.temporary.err)) {
    auto e = w.remove(n.temporary);
    if (e && !noSuchFile(e)) {
      problem warn = warningIssue("Clean up upload", "TEMP_REMAINS", "The file was uploaded",
                                  "The temporary transfer file could not be removed.");
      appendPhrase(warn, n.temporary);
      return {n.destination, warn};
    }
  }
  o.leftover.clear();
  if (modeRefused) return {n.destination, permissionsNotSet(*modeRefused)};
  return {n.destination, std::nullopt};
}

// Gives the checked temporary its final name, and removes the temporary
// name only once the final one is seen to hold the data. A server may
// answer OK without making the name (such servers exist): while the name
// is still free, the other ways that never replace are tried.
copied publishUpload(wire& w, const uploadNames& n, bool replacing, transferOptions& o,
                     std::optional<std::uint32_t> modeRefused) {
  publishWay way = replacing ? publishWay::replace : publishWay::link;
  publishAttempt a = tryPublish(w, way, n);
  if (!a.answer) o.publishAnswered = true;
  if (a.transport) return fail(lostPublish(*a.transport, n));
  o.published = a.destination;
  if (a.answer) return fail(refusedPublish(w, n, replacing, a, o));
  for (publishWay next : fallbacksFor(w, way)) {
    if (confirmed(a, way, n.size) || !noSuchFile(a.destination.err)) break;
    way = next;
    a = tryPublish(w, way, n);
    if (!a.answer) o.publishAnswered = true;
    if (a.transport) return fail(lostPublish(*a.transport, n));
    o.published = a.destination;
  }
  if (!confirmed(a, way, n.size)) return fail(unconfirmedPublish(n, replacing, a, o));
  return settlePublished(w, n, a, o, modeRefused);
}

}  // namespace

copied uploadWith(wire& w, const std::string& localPath, const std::string& serverFolder,
                  transferProgress* progress, transferOptions& o) {
  const bool replacing = o.overwrite && !o.planned;

  auto opened = openUploadSource(localPath);
  if (!opened) return fail(opened.takeFailure());
  uniqueFd file = std::move(opened->fd);
  const struct stat ref = opened->st;
  const auto refSize = static_cast<std::uint64_t>(ref.st_size);
  if (progress) progress->setTotal(refSize);

  const std::string name = baseName(localPath);
  const std::string destination = joinPath(serverFolder, name);
  auto token = randomToken();
  const std::string temporary =
      joinPath(serverFolder, ".corvidel-" + (token ? *token : std::string(48, '0')) + ".part");
  auto tokenProblem = [&] { return explain("Prepare upload", token.failure()); };
  auto preconditions = [&]() -> std::optional<problem> {
    if (replacing && !w.atomicRename) return safeReplaceUnavailable("Prepare upload");
    if (!replacing && !w.hardlink) return safeUploadUnavailable("Prepare upload");
    if (!token) return tokenProblem();
    return std::nullopt;
  };

  // The final permissions, from what the destination holds now.
  std::uint32_t finalMode = uploadedMode(ref.st_mode, false);
  if (o.mode) finalMode = *o.mode & 0777;
  auto destinationRule = [&](const attributes& a,
                             const std::optional<error>& e) -> std::optional<problem> {
    if (e) {
      if (noSuchFile(e)) return std::nullopt;
      return explain("Check server destination", *e);
    }
    if (!(replacing || o.planned)) return destinationExists();
    if (a.kind() != "file")
      return issue("Check server destination", "FILE_REQUIRED", "Only regular files can be replaced",
                   "Choose a destination that is not a folder or link.");
    finalMode = a.mode & 0777;
    return std::nullopt;
  };
  auto openTemporary = [&](fields& f) {
    f.str(temporary)
        .u32(sftp::openWrite | sftp::openCreate | sftp::openExclusive)
        .permissions(temporaryMode);
  };

  std::string handle;
  if (!o.checked && !preconditions()) {
    // One round trip: the destination's check and the temporary file's OPEN.
    o.leftover = temporary;
    auto x = w.exchange({{sftp::LSTAT, sftp::ATTRS, [&](fields& f) { f.str(destination); }},
                         {sftp::OPEN, sftp::HANDLE, openTemporary}});
    if (x.transport) return fail(explain("Check server destination", *x.transport));
    attributes a;
    if (!x.errors[0]) {
      a = x.replies[0].attrs();
      if (x.replies[0].err()) x.errors[0] = *x.replies[0].err();
    }
    const bool opened = !x.errors[1];
    if (opened) handle = x.replies[1].blob();
    if (auto refused = destinationRule(a, x.errors[0])) {
      if (opened) {
        auto y = w.exchange({{sftp::CLOSE, sftp::STATUS, [&](fields& f) { f.blob(handle); }},
                             {sftp::REMOVE, sftp::STATUS, [&](fields& f) { f.str(temporary); }}});
        settleTemporary(y.errors[1], o, &*refused);
      } else if (sftpStatusOf(*x.errors[1]) != 0) {
        o.leftover.clear();
      }
      return fail(std::move(*refused));
    }
    if (!opened) {
      if (sftpStatusOf(*x.errors[1]) != 0) o.leftover.clear();
      return fail(explain("Open server destination", *x.errors[1]));
    }
    if (x.replies[1].err()) return fail(explain("Open server destination", *x.replies[1].err()));
  } else {
    attributes a;
    std::optional<error> e;
    if (o.checked) {
      a = o.checked->attrs;
      e = o.checked->err;
    } else {
      auto looked = w.stat(destination);
      if (looked) a = *looked;
      else e = looked.failure();
    }
    if (auto refused = destinationRule(a, e)) return fail(std::move(*refused));
    if (auto missing = preconditions()) return fail(std::move(*missing));
    o.leftover = temporary;
    auto opened = w.call(sftp::OPEN, sftp::HANDLE, openTemporary);
    if (!opened) {
      if (sftpStatusOf(opened.failure()) != 0) o.leftover.clear();
      return fail(explain("Open server destination", opened.failure()));
    }
    handle = opened->blob();
    if (opened->err()) return fail(explain("Open server destination", *opened->err()));
  }

  // The data, then FSETSTAT and CLOSE with the last writes once the local
  // file proved unchanged. The reader stops one byte past the reference, so
  // a file that grows is noticed without reading all it grew by.
  std::uint64_t readSoFar = 0;
  const std::uint64_t readLimit = refSize + 1;
  blockSource source = [&](char* buffer, std::size_t capacity) -> fallible<std::size_t> {
    if (auto e = localStop(o)) return *e;
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity, readLimit - readSoFar));
    if (want == 0) return std::size_t{0};
    for (;;) {
      ssize_t k = ::read(file.get(), buffer, want);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return error::system(errno, "read " + localPath);
      readSoFar += static_cast<std::uint64_t>(k);
      return static_cast<std::size_t>(k);
    }
  };
  bool unchangedAfter = false;
  finishWrite tail;
  tail.mode = finalMode;
  tail.ready = [&](std::uint64_t sent) {
    if (sent != refSize) return false;
    struct stat now {}, there {};
    // The open file must still be what was examined, and the path must still
    // name it: a save that replaced the file by a new one is a change too.
    unchangedAfter = ::fstat(file.get(), &now) == 0 &&
                     static_cast<std::uint64_t>(now.st_size) == refSize &&
                     uploadSameTime(now.st_mtim, ref.st_mtim) &&
                     ::lstat(localPath.c_str(), &there) == 0 && there.st_dev == ref.st_dev &&
                     there.st_ino == ref.st_ino;
    return unchangedAfter;
  };
  writeResult wr = w.writeFile(
      handle, source, [&](std::uint64_t n) { if (progress) progress->add(static_cast<std::int64_t>(n)); },
      &tail);

  if (wr.err) {
    if (isLocalError(*wr.err))
      return fail(abortUpload(w, handle, tail.sent, o, explain("Read local file", *wr.err)));
    return fail(abortUpload(w, handle, tail.sent, o, explain("Write to server", *wr.err)));
  }
  if (wr.sent != refSize)
    return fail(abortUpload(
        w, handle, tail.sent, o,
        sourceChanged("Read local file", "Wait for the file to finish saving, then try the upload again.")));
  if (!tail.sent || !unchangedAfter)
    return fail(abortUpload(w, handle, tail.sent, o,
                            sourceChanged("Read local file", "Wait for it to finish saving, then try again.")));
  if (tail.closeErr)
    return fail(abortUpload(w, handle, true, o, explain("Close server file", *tail.closeErr)));

  bool modeSet = !tail.setErr;
  if (!modeSet) modeSet = !w.setstat(temporary, finalMode & 0777);

  if (o.beforePublish) {
    if (auto p = o.beforePublish(temporary)) return fail(abortUpload(w, handle, true, o, *p));
  }

  o.publishSent = true;
  return publishUpload(w, {temporary, destination, refSize}, replacing, o, modeSet ? std::nullopt : std::optional(finalMode));
}

// --- download ----------------------------------------------------------------

std::optional<problem> checkLocalDestination(const std::string& path, bool overwrite) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return explain("Check local destination", error::system(errno, "lstat " + path));
  }
  if (!overwrite) return destinationExists();
  if (!S_ISREG(st.st_mode))
    return issue("Check local destination", "FILE_REQUIRED", "Only regular files can be replaced",
                 "Choose a destination that is not a folder or link.");
  return std::nullopt;
}

namespace {

// Without hard links: an empty placeholder is made exclusively under the
// destination's name, and only that same, still empty file is replaced.
[[nodiscard]] std::optional<error> publishByPlaceholder(int from, const std::string& fromName, int to,
                                          const std::string& toName) {
  uniqueFd ph(::openat(to, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
  if (!ph) return error::system(errno, "create " + toName);
  struct stat made {};
  bool ok = ::fstat(ph.get(), &made) == 0;
  int saved = errno;
  auto removeOurs = [&] {
    struct stat now {};
    if (::fstatat(to, toName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino)
      ::unlinkat(to, toName.c_str(), 0);
  };
  if (!ok) {
    ph.reset();
    ::unlinkat(to, toName.c_str(), 0);
    return error::system(saved, "examine " + toName);
  }
  if (::close(ph.release()) != 0 && errno != EINTR) {
    saved = errno;
    removeOurs();
    return error::system(saved, "close " + toName);
  }
  struct stat now {};
  if (::fstatat(to, toName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != made.st_dev ||
      now.st_ino != made.st_ino || now.st_size != 0)
    return error::system(EEXIST, "publish " + toName);
  if (::renameat(from, fromName.c_str(), to, toName.c_str()) != 0) {
    saved = errno;
    removeOurs();
    return error::system(saved, "rename to " + toName);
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
    struct stat st {};
    if (::fstatat(to->fd(), toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) return error::text("destination is no longer a regular file");
      if (::fchmodat(from->fd(), fromName.c_str(), st.st_mode & 0777, 0) != 0)
        return error::system(errno, "chmod " + temporary);
    } else if (errno != ENOENT) {
      return error::system(errno, "lstat " + destination);
    }
    if (::renameat(from->fd(), fromName.c_str(), to->fd(), toName.c_str()) != 0)
      return error::system(errno, "rename " + temporary);
    return std::nullopt;
  }
  // A second name never replaces anything.
  if (::linkat(from->fd(), fromName.c_str(), to->fd(), toName.c_str(), 0) == 0) return std::nullopt;
  const int linkErr = errno;
  if (!linkUnsupported(linkErr)) return error::system(linkErr, "link " + destination);
  auto moved = renameExclusiveAt(from->fd(), fromName, to->fd(), toName);
  if (!moved || !exclusiveRenameUnsupported(*moved)) return moved;
  return publishByPlaceholder(from->fd(), fromName, to->fd(), toName);
}

namespace {

// Where a download lands: the server file's own name in the local folder,
// which must be a name this computer can hold, and a destination that may
// be written (unless the plan checked it).
result<std::string> downloadDestination(const std::string& serverPath, const std::string& localFolder,
                                        const transferOptions& o, bool replacing) {
  std::string trimmedPath = serverPath;
  while (trimmedPath.size() > 1 && trimmedPath.back() == '/') trimmedPath.pop_back();
  const std::string name = baseName(trimmedPath);
  if (!validName(name) || !validUTF8(name))
    return issue("Prepare download", "INVALID_NAME", "This file name is unavailable",
                 "Rename the remote file to a name supported by this computer.");
  std::string destination = joinPath(localFolder, name);
  if (!o.planned) {
    if (auto p = checkLocalDestination(destination, replacing)) return *p;
  }
  return destination;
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

[[nodiscard]] std::optional<problem> publishDownload(partialDownload& part, const std::string& destination,
                                                     transferOptions& o, bool replacing) {
  if (auto e = part.close()) return explain("Close local file", *e);
  if (o.beforePublish) {
    if (auto p = o.beforePublish(part.part())) return p;
  }
  o.publishSent = true;
  if (auto e = publishLocal(part.part(), destination, replacing)) return explain("Complete download", *e);
  return std::nullopt;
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

copied downloadWith(wire& w, const std::string& serverPath, const std::string& localFolder,
                    transferProgress* progress, transferOptions& o) {
  const bool replacing = o.overwrite && !o.planned;
  auto destination = downloadDestination(serverPath, localFolder, o, replacing);
  if (!destination) return fail(destination.takeFailure());

  auto looked = w.stat(serverPath);
  if (!looked) return fail(explain("Open server file", looked.failure()));
  const attributes ref = *looked;
  if (ref.kind() != "file")
    return fail(issue("Open server file", "FILE_REQUIRED", "Choose a file to download",
                      "Open a folder and select an individual file."));
  if (progress) progress->setTotal(ref.size);

  auto prepared = prepareDownload(localFolder, *destination, o.resume, serverPath, ref.size, ref.sizeKnown,
                                  ref.modified);
  if (!prepared) return fail(explain("Open local destination", prepared.failure()));
  partialDownload& part = *prepared;

  auto opened = w.open(serverPath, sftp::openRead);
  if (!opened) return fail(explain("Open server file", opened.failure()));
  serverFileHandle h{w, *opened};
  auto stillSame = w.fstat(h.handle);
  if (!stillSame) return fail(explain("Read server file", stillSame.failure()));
  if (!sameServerFile(*stillSame, ref)) return fail(serverChanged());

  if (progress && !o.resume.empty()) progress->resumeFrom(part.start());
  bool connectionLost = false;
  if (auto p = checkResumedPart(w, h.handle, part, progress, connectionLost))
    return fail(connectionLost ? keptIfPossible(std::move(*p), part) : std::move(*p));

  auto failed = w.readFileFrom(h.handle, part.start(), ref.size,
                               [&](std::uint64_t offset, std::string_view data) -> std::optional<error> {
                                 if (auto e = localStop(o)) return e;
                                 auto n = part.writeAt(data, offset);
                                 if (!n) return n.failure();
                                 if (progress) progress->add(static_cast<std::int64_t>(*n));
                                 return std::nullopt;
                               });
  if (failed) return fail(readFailure(*failed, o, part));
  if (auto p = confirmServerFile(w, h, serverPath, ref)) return fail(std::move(*p));
  if (auto p = publishDownload(part, *destination, o, replacing)) return fail(std::move(*p));
  return {*destination, std::nullopt};
}

// --- leftovers ---------------------------------------------------------------

std::optional<error> removeUploadTemp(wire& w, const std::string& temporary) {
  const error refused = error::text("not a Corvidel temporary upload file");
  if (cleanPath(temporary) != temporary || !uploadTempName(baseName(temporary))) return refused;
  auto a = w.stat(temporary);
  if (!a) {
    if (noSuchFile(a.failure())) return std::nullopt;
    return a.failure();
  }
  if (a->kind() != "file") return refused;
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

}  // namespace corvidel
