/*
 * Keeps server files open for local editing: each session downloads one file into its own folder
 * below the edit root, and later calls open, read, save, upload or close that copy by id. The
 * session map is shared under place.sessions.mu; transfers run without the lock on a separate
 * session object, and `uploading` marks the entry busy meanwhile. The copy's SHA-256 against
 * baseSHA tells whether it was edited, and size and time against the stored server record tell
 * whether the server file changed. checkedLocal proves a stored session's path before its copy is
 * used.
 */
#include "tools/remote_edit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "core/ascii.hpp"
#include "core/digest.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "files/file_actions.hpp"
#include "ssh/ssh.hpp"
#include "system/atomic_file.hpp"
#include "system/child_process.hpp"
#include "system/file_io.hpp"
#include "system/rooted.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/transfer_problems.hpp"
#include "transfer/stall_watch.hpp"

namespace corvidel {

namespace {

constexpr std::string_view editStage = "Edit file";

// Extensions the system would run rather than open.
constexpr std::array<std::string_view, 73> unsafeExtensions = {
    ".app", ".appimage", ".bat", ".cmd", ".com", ".command", ".cpl", ".desktop", ".exe", ".hta", ".inf",
    ".jar", ".js", ".jse", ".lnk", ".msi", ".msp", ".pif", ".ps1", ".reg", ".scr", ".terminal", ".tool",
    ".url", ".vb", ".vbe", ".vbs", ".webloc", ".workflow", ".ws", ".wsc", ".wsf", ".wsh", ".fileloc",
    ".inetloc", ".scpt", ".pkg", ".mpkg", ".dmg", ".msc", ".gadget", ".application", ".msix",
    ".msixbundle", ".appx", ".appxbundle", ".appinstaller", ".appref-ms", ".settingcontent-ms",
    ".library-ms", ".search-ms", ".searchconnector-ms", ".scf", ".jnlp", ".chm", ".xbap", ".mst", ".xll",
    ".diagcab", ".wsb", ".ppkg", ".mobileconfig", ".prefpane", ".action", ".saver", ".kext", ".bundle",
    ".plugin", ".run", ".deb", ".rpm", ".snap", ".flatpakref"};
// Scripts that only Windows runs when opened.
constexpr std::array<std::string_view, 12> unsafeOnWindows = {".py",  ".pyw", ".pyz",  ".pyzw",  ".pyc",   ".pyo",
                                                              ".pl",  ".rb",  ".rbw", ".psc1", ".ps1xml", ".psm1"};

problem editIssue(std::string code, std::string title, std::string next) {
  return issue(std::string(editStage), std::move(code), std::move(title), std::move(next));
}

problem notFound() {
  return editIssue("EDIT_NOT_FOUND", "This file is no longer being edited", "Open it again from the server panel.");
}

problem programFile() {
  return editIssue("EDIT_PROGRAM_FILE", "Corvidel does not open program files",
                   "Files that the system would run instead of open, such as .exe, .bat, .app or .command, "
                   "cannot be edited here. Download the file and open it in an editor of your choice.");
}

problem editLimit() {
  return editIssue("EDIT_LIMIT", "Too many files are open for editing",
                   "Close one of the " + std::to_string(editSessionLimit) + " files in Editing, then try again.");
}

}  // namespace

problem editUnsafePath() {
  return issue("Edit file", "EDIT_UNSAFE_PATH", "The local copy is not where Corvidel left it",
               "Nothing was uploaded. Close this file and open it again from the server.");
}

problem editTooLarge() {
  return issue("Edit file", "EDIT_TOO_LARGE", "This file is too large to edit here",
               "Edit with… supports files up to 50 MiB. Download the file instead.");
}

problem editNameUnsupported() {
  return editIssue("INVALID_NAME", "This file cannot be edited here",
                   "Choose a file whose name is supported by this computer.");
}

namespace {

// Besides the text, the problem carries the sizes and times of both versions, encoded from `c`.
problem editConflictProblem(const editConflict& c) {
  problem p = editIssue("EDIT_CONFLICT", "The server file changed",
                        c.missing ? "The server file was deleted or renamed since you opened it. Upload anyway to "
                                    "create it again at the same path."
                                  : "The server file changed since you opened it. Replace it with your version, "
                                    "or close this copy and open the server file again.");
  p.conflict = json_fields::encodeValue(c);
  return p;
}

// Exactly 32 lower-case hex digits. Such an id holds no slash or dot, so it cannot lead out of the
// edit root when it is used as a folder name; findLocked and removeEditDir both depend on this.
bool sessionId(std::string_view id) {
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Cleaned, because the checks compare this path as plain text with what folderOf returns.
std::string editRootPath(const std::string& data) { return cleanPath(data + "/" + std::string(editFolderName)); }

fallible<std::string> realPath(const std::string& path) {
  auto real = realPathOf(path);
  if (!real) return error::system(real.failure().number(), "realpath " + path);
  return real;
}

// Whole nanoseconds, so two saves within one second still differ where the file system records it:
// 2 s and 5 ns become 2000000005.
std::int64_t nanosOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Reads the sessions' own clock, not the system's directly, so ages and timestamps follow a
// replaced `now`.
std::int64_t unixNow(editSessions& s) {
  return std::chrono::duration_cast<std::chrono::seconds>(s.now().time_since_epoch()).count();
}

// SHA-256 of a local copy of at most 50 MiB and the bytes it holds. Opened
// as the snapshot readers open: no link followed, no wait on a special file.
struct hashed {
  std::string sha;
  std::uint64_t bytes = 0;
  // An answer and not an error; `sha` and `bytes` then keep their defaults and must not be used.
  bool tooLarge = false;
};
// The size is tested twice: once from the descriptor, to refuse a large file without reading it,
// and once on the bytes read, since the file can grow in between.
fallible<hashed> hashFile(const std::string& path) {
  auto held = openPath(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!held) return error::system(held.failure().number(), "open " + path);
  const int fd = held->get();
  auto seen = statFile(fd);
  if (!seen) return error::system(seen.failure().number(), "stat " + path);
  const struct stat& st = *seen;
  if (!S_ISREG(st.st_mode)) return error::system(EINVAL, "not a regular file: " + path);
  hashed out;
  if (st.st_size > editFileLimit) {
    out.tooLarge = true;
    return out;
  }
  std::string bytes;
  // Reads through the held descriptor, so a path swapped since the checks above does not change
  // which file is hashed. The limit is one byte over the maximum, which lets a file that is too
  // large show itself instead of looking complete.
  if (auto e = readFileLimited("/proc/self/fd/" + std::to_string(fd), editFileLimit + 1, bytes))
    return *e;
  if (static_cast<std::int64_t>(bytes.size()) > editFileLimit) {
    out.tooLarge = true;
    return out;
  }
  out.sha = sha256Hex(bytes);
  out.bytes = bytes.size();
  return out;
}

// One session's copy of its public fields (the profile stays behind).
editSession publicCopy(const editSession& s) {
  // Left out besides the account are the local paths, baseSHA and the cached hash, so a caller
  // cannot work on the copy except through its id.
  editSession c;
  c.id = s.id;
  c.name = s.name;
  c.path = s.path;
  c.host = s.host;
  c.protocol = s.protocol;
  c.connectionId = s.connectionId;
  c.server = s.server;
  c.weakCheck = s.weakCheck;
  c.changed = s.changed;
  c.missing = s.missing;
  c.uploading = s.uploading;
  c.uploaded = s.uploaded;
  c.opened = s.opened;
  return c;
}

// The caller holds the sessions' mutex and must not keep the pointer past it, because editClose
// can erase the entry. A malformed id is answered like an unknown one, with null.
editSession* findLocked(editSessions& sessions, const std::string& id) {
  if (!sessionId(id)) return nullptr;
  auto it = sessions.m.find(id);
  return it == sessions.m.end() ? nullptr : &it->second;
}

// The server file's identity over SFTP, as the change check compares it.
struct serverLook {
  bool missing = false;
  attributes attrs;
};
// A missing file is an answer and not a failure, so that checkServerUnchanged can report it as a
// conflict or let a forced upload create it again. A path that is no longer a regular file fails
// here, before `force` is looked at, so forcing does not get past it.
result<serverLook> lookSFTP(wire& w, const std::string& path) {
  serverLook out;
  auto a = w.stat(path);
  if (!a) {
    if (sftpStatusOf(a.failure()) == sftp::statusNoSuchFile) {
      out.missing = true;
      return out;
    }
    return explain("Check server file", a.failure());
  }
  if (a->kind() != "file")
    return issue("Check server file", "FILE_REQUIRED", "Only regular files can be replaced",
                 "The server path is no longer a regular file. Nothing was uploaded.");
  out.attrs = *a;
  return out;
}

problem editStalled(std::chrono::milliseconds limit) {
  problem p = issue("Open server file", "TRANSFER_STALLED", "The download stopped making progress",
                    "No data moved for " + describeDuration(limit) +
                        ". Nothing was opened. Check the network and the server, then try again.");
  p.noRetry = true;
  return p;
}

problem editUploadStalled(std::chrono::milliseconds limit) {
  return issue("Upload", "TRANSFER_STALLED", "The upload stopped making progress",
               "No data moved for " + describeDuration(limit) +
                   ". Check the file on the server and the network, then upload again. An unfinished upload may "
                   "leave a temporary file beside the file.");
}

// The context of one edit transfer: under the speed limit when there is one.
context limitedEdit(const editPlace& place, context ctx) {
  // Without a callback, or when it returns no scope, the context goes back as it came and the
  // transfer has no speed limit.
  if (!place.bandwidth) return ctx;
  auto scope = place.bandwidth();
  return scope ? withBandwidthScope(ctx, std::move(scope)) : ctx;
}

// The download of a new session into its folder, over SFTP.
std::optional<problem> downloadSFTP(editPlace& place, const context& ctx, editSession& s,
                                    transferProgress* progress) {
  // The server file is looked at before and after the download, and its record is stored only when
  // both looks agree. Otherwise the record could describe a version other than the bytes in the
  // copy, and later change checks would compare against the wrong one.
  return openSession(
      place.servers.ssh, ctx, s.account, editTransferLimit, false, [&](wire& w) -> std::optional<problem> {
        auto first = w.stat(s.path);
        if (!first) return explain("Open server file", first.failure());
        if (first->kind() != "file")
          return issue("Open server file", "FILE_REQUIRED", "Choose a regular file to edit",
                       "Links, folders and special files cannot be edited.");
        // An unknown size is refused too, since the limit could not be checked before the transfer
        // and the change check needs a known size.
        if (!first->sizeKnown || first->size > static_cast<std::uint64_t>(editFileLimit)) return editTooLarge();
        transferOptions o;
        o.ctx = ctx;
        // The size above is what the server claimed; this measures the bytes that really arrived.
        o.beforePublish = [](const std::string& temporary) -> std::optional<problem> {
          auto st = lstatPath(temporary);
          if (!st || st->st_size > editFileLimit) return editTooLarge();
          return std::nullopt;
        };
        copied got = downloadWith(w, s.path, s.dir, progress, o);
        // A fault marked as a warning still leaves a usable copy, so only the others end the
        // session here.
        if (got.fault && !got.fault->warning) return got.fault;
        // For example, a file of 100 bytes that has 120 at this second look is reported as
        // changed, and the new session is dropped.
        auto again = w.stat(s.path);
        if (!again || again->kind() != "file" || again->size != first->size ||
            again->sizeKnown != first->sizeKnown || again->modified != first->modified)
          return serverFileChanged();
        s.server.size = first->size;
        s.server.sizeKnown = first->sizeKnown;
        s.server.modified = first->modified;
        return std::nullopt;
      });
}

// The upload of a session's copy over SFTP; the server's new record.
result<editMeta> uploadSFTP(editPlace& place, const context& ctx, const editSession& s, const std::string& local,
                            bool force, transferProgress* progress) {
  // Holds the server's size and time after the upload. Its sha256 stays empty here; editUpload
  // fills it in from the local copy.
  editMeta fresh;
  auto check = [&](wire& w) -> std::optional<problem> {
    auto look = lookSFTP(w, s.path);
    if (!look) return look.takeFailure();
    return checkServerUnchanged(s, look->missing, look->attrs.sizeKnown, look->attrs.size, look->attrs.modified,
                             force);
  };
  auto p = openSession(place.servers.ssh, ctx, s.account, editTransferLimit, false,
                       [&](wire& w) -> std::optional<problem> {
                         // Checked before sending, to spare a useless transfer, and again in
                         // beforePublish, because the server file can change while the bytes
                         // travel.
                         if (auto p = check(w)) return p;
                         transferOptions o;
                         o.ctx = ctx;
                         o.overwrite = true;
                         o.beforePublish = [&](const std::string&) { return check(w); };
                         copied put = uploadWith(w, local, folderOf(s.path), progress, o);
                         if (put.fault && !put.fault->warning) return put.fault;
                         // The upload takes its name from the local file, so this confirms that it
                         // landed on the path the session was opened from.
                         if (put.path != s.path) return editUnsafePath();
                         auto after = w.stat(s.path);
                         if (!after) return explain("Check server file", after.failure());
                         fresh.size = after->size;
                         fresh.sizeKnown = after->sizeKnown;
                         fresh.modified = after->modified;
                         return std::nullopt;
                       });
  if (p) return *p;
  return fresh;
}

}  // namespace

problem serverChangedProblem(const editConflict& c) { return editConflictProblem(c); }

// The one change check for both SFTP and FTP. `force` skips it entirely; otherwise a mismatch
// returns a conflict that carries both records.
std::optional<problem> checkServerUnchanged(const editSession& s, bool missing, bool sizeKnown, std::uint64_t size,
                                         std::int64_t modified, bool force) {
  if (force) return std::nullopt;
  // An unknown size counts as changed. With 100 bytes and time 50 on record, a file now at 100
  // bytes and time 60 is a conflict, but passes under weakCheck, where just the size can be
  // compared.
  const bool same = !missing && sizeKnown && size == s.server.size && (s.weakCheck || modified == s.server.modified);
  if (same) return std::nullopt;
  editConflict c;
  c.openedModified = s.server.modified;
  // Zero when the file is gone, as there is no current time or size to report.
  c.currentModified = missing ? 0 : modified;
  c.openedSize = static_cast<std::int64_t>(s.server.size);
  c.currentSize = missing ? 0 : static_cast<std::int64_t>(size);
  c.missing = missing;
  c.weak = s.weakCheck;
  return editConflictProblem(c);
}

editSessions::editSessions()
    : open([](const std::string& file) { return runLauncher({"xdg-open", file}); }),
      now([] { return std::chrono::system_clock::now(); }) {}

// Creates the edit root when it is absent and returns its path. It can be called again at no cost,
// and a folder that exists with another mode is brought back to 0700.
fallible<std::string> prepareEditRoot(const std::string& data) {
  const std::string root = editRootPath(data);
  auto st = lstatPath(root);
  if (!st) {
    if (!st.failure().is(ENOENT)) return error::system(st.failure().number(), "stat " + root);
    // EEXIST is accepted because another process may create the folder between the two calls; the
    // lstat after it then decides what is really there.
    if (auto e = mkdirPath(root, 0700); e && !e->is(EEXIST)) return error::system(e->number(), "mkdir " + root);
    st = lstatPath(root);
    if (!st) return error::system(st.failure().number(), "stat " + root);
  }
  // The lstat does not follow links, so a link to a folder is refused here as well.
  if (!S_ISDIR(st->st_mode)) return error::text("edit folder is not a folder");
  // The mask takes in the set-id and sticky bits, so 0755 and 02700 are both reset to 0700.
  if ((st->st_mode & 07777) != 0700) {
    if (auto e = chmodPath(root, 0700)) return error::system(e->number(), "chmod " + root);
  }
  return root;
}

// The name becomes a single path component below the session folder, so one with a separator is
// refused, the backslash included.
bool editLocalName(std::string_view name) {
  return validName(name) && name.front() != '/' && name != ".." && baseName(name) == name &&
         name.find('\\') == std::string_view::npos;
}

// Trailing dots and spaces are dropped first, so "setup.exe. " is judged as ".exe". Only the last
// extension counts: "notes.exe.txt" passes.
bool editUnsafeFor(std::string_view system, std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "a.b/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  const std::string ext = asciiLower(name.substr(dot));
  if (std::find(unsafeExtensions.begin(), unsafeExtensions.end(), ext) != unsafeExtensions.end()) return true;
  // "tool.py" is refused when `system` is "windows" and allowed elsewhere.
  return system == "windows" && std::find(unsafeOnWindows.begin(), unsafeOnWindows.end(), ext) != unsafeOnWindows.end();
}

// Removes a session folder with all it holds. It accepts just a direct child of the edit root
// whose name is a session id, so a damaged `dir` cannot delete anything else. A folder that is
// already gone counts as removed, which lets a close be repeated.
std::optional<problem> removeEditDir(const std::string& data, const std::string& dir) {
  const std::string root = editRootPath(data);
  const std::string name = baseName(dir);
  if (folderOf(dir) != root || !sessionId(name)) return editUnsafePath();
  auto st = lstatPath(dir);
  if (!st) {
    if (st.failure().is(ENOENT)) return std::nullopt;
    return explain("Remove local copy", error::system(st.failure().number(), "stat " + dir));
  }
  if (!S_ISDIR(st->st_mode)) return editUnsafePath();
  // Removal starts from the opened root and a bare name, not from the full path.
  auto held = rooted::open(root);
  if (!held) return explain("Remove local copy", held.failure());
  return explain("Remove local copy", held->removeAll(name));
}

// Proves that the session's copy is a regular file at exactly root/id/name, with no link below the
// root, and returns its path with the lstat result. The textual checks come first, then the types
// on disk, then the resolved path.
result<localCopy> checkedLocal(const std::string& data, const editSession& s) {
  const std::string root = editRootPath(data);
  // The root is resolved too, so a data folder that itself lies behind a link still matches in the
  // last comparison.
  auto real = realPath(root);
  if (!real) return editUnsafePath();
  // The edit folder itself swapped for a link would let the copy's checks
  // pass on a folder of the same shape anywhere else.
  if (auto folder = lstatPath(root); !folder || !S_ISDIR(folder->st_mode)) return editUnsafePath();
  if (cleanPath(s.local) != s.local || folderOf(s.local) != s.dir || folderOf(s.dir) != root) return editUnsafePath();
  if (auto dir = lstatPath(s.dir); !dir || !S_ISDIR(dir->st_mode)) return editUnsafePath();
  auto seen = lstatPath(s.local);
  if (!seen) {
    // Told apart from the other failures because the user can mend it by saving the file under its
    // name again.
    if (seen.failure().is(ENOENT))
      return editIssue("EDIT_LOCAL_MISSING", "The local copy is missing",
                       "Nothing was uploaded. Some editors save under another name; save the file again under its "
                       "original name, or close it and open it again.");
    return editUnsafePath();
  }
  const struct stat& st = *seen;
  if (!S_ISREG(st.st_mode)) return editUnsafePath();
  auto where = realPath(s.local);
  // Both sides are free of links above the root, so a link at the session folder or the file would
  // make them differ.
  if (!where || *where != *real + "/" + baseName(s.dir) + "/" + s.name) return editUnsafePath();
  return localCopy{s.local, st};
}

// The copy's hash, taken from the cache while size and modification time stand still. The path is
// proved on each call, cached or not. The caller holds the lock when `s` is an entry of the map,
// since the cache fields are written here.
result<std::string> localHash(const std::string& data, editSession& s) {
  auto copy = checkedLocal(data, s);
  if (!copy) return copy.takeFailure();
  const auto size = static_cast<std::int64_t>(copy->info.st_size);
  const std::int64_t mod = nanosOf(copy->info);
  // An empty seenSHA means that nothing is cached and forces a new read.
  if (!s.seenSHA.empty() && size == s.seenSize && mod == s.seenMod) return s.seenSHA;
  if (size > editFileLimit) return editTooLarge();
  auto h = hashFile(s.local);
  if (!h) return explain("Read local copy", h.failure());
  if (h->tooLarge) return editTooLarge();
  // These come from the look before the hashing. If an editor writes meanwhile, the file's new
  // time no longer matches and the next call hashes again.
  s.seenSize = size;
  s.seenMod = mod;
  s.seenSHA = h->sha;
  return h->sha;
}

// Removes old session folders that this map does not know, once per sessions object. It takes the
// sessions' mutex itself, so callers run it before they lock; calling it under the lock would
// deadlock. Failures are passed over, because leftovers must not stop an edit.
void cleanupEdits(editPlace& place) {
  std::call_once(place.sessions.cleanup, [&] {
    const std::string root = editRootPath(place.servers.data);
    if (auto st = lstatPath(root); !st || !S_ISDIR(st->st_mode)) return;
    auto held = rooted::open(root);
    if (!held) return;
    auto names = held->names();
    if (!names) return;
    std::vector<std::string> live;
    {
      std::lock_guard lock(place.sessions.mu);
      // Names are gathered under the lock and the removal runs without it, so slow disk work does
      // not hold up other calls.
      for (const auto& [id, s] : place.sessions.m) live.push_back(baseName(s.dir));
    }
    const std::int64_t now = unixNow(place.sessions);
    for (const std::string& name : *names) {
      if (std::find(live.begin(), live.end(), name) != live.end()) continue;
      auto item = held->lstat(name);
      if (!item) continue;
      // A young folder is kept, as it may belong to another running process whose sessions are not
      // in this map.
      if (now - item->st_mtim.tv_sec < editLeftoverAge.count()) continue;
      (void)held->removeAll(name);
    }
  });
}

// Checks the name and account, makes a private folder, downloads into it, records the hashes and
// only then adds the session to the map. Until that last step no other call can see the session,
// so the download needs no lock.
result<editStarted> editStart(editPlace& place, const context& ctx, const editTarget& target) {
  cleanupEdits(place);
  itemRequest item;
  item.path = target.path;
  item.name = target.name;
  item.kind = target.kind.empty() ? "file" : target.kind;
  if (validateEntryChange(item, false).fault || item.kind != "file" || !editLocalName(target.name))
    return editNameUnsupported();
  if (editUnsafeFor(place.sessions.system, target.name)) return programFile();
  auto account = checked(target.profile);
  if (account.fault) return *account.fault;
  const profile& p = account.value;
  const std::string serverPath = joinPath(target.path, target.name);

  {
    std::lock_guard lock(place.sessions.mu);
    // Opening the same server file again over the same connection and account returns the running
    // session, which keeps its unsaved work and spares a download.
    for (const auto& [id, s] : place.sessions.m)
      if (s.path == serverPath && s.connectionId == target.connectionId && sameSession(s.account, p))
        return editStarted{publicCopy(s), std::nullopt};
    // An early refusal before the download. The lock is released after it, so the limit is tested
    // again when the session is added.
    if (place.sessions.m.size() >= editSessionLimit) return editLimit();
  }

  auto root = prepareEditRoot(place.servers.data);
  if (!root) {
    const std::string path = editRootPath(place.servers.data);
    if (auto st = lstatPath(path); st && !S_ISDIR(st->st_mode)) return editUnsafePath();
    return explain("Prepare local copy", root.failure());
  }
  auto token = randomToken();
  if (!token) return explain("Prepare local copy", token.failure());
  editSession s;
  // Cut to the 32 characters that sessionId demands; the folder carries the same name.
  s.id = token->substr(0, 32);
  s.dir = *root + "/" + s.id;
  // Here an existing folder is an error: two sessions must not share one.
  if (auto e = mkdirPath(s.dir, 0700))
    return explain("Prepare local copy", error::system(e->number(), "mkdir " + s.dir));
  // From here every way out but success removes the new folder.
  struct folderGuard {
    const std::string& data;
    const std::string& dir;
    bool keep = false;
    ~folderGuard() {
      if (!keep) (void)removeEditDir(data, dir);
    }
  } guard{place.servers.data, s.dir};

  s.name = target.name;
  s.path = serverPath;
  s.host = p.host;
  s.protocol = p.protocol.empty() ? "sftp" : p.protocol;
  s.connectionId = target.connectionId;
  s.account = isSFTP(p) ? withHeldPassword(place.servers.conns, p) : p;
  s.local = s.dir + "/" + s.name;

  // A server that stops answering ends the download after the stall limit,
  // so the work gate is not held until the time limit.
  watchedWork work(limitedEdit(place, ctx.withTimeout(editTransferLimit)), place.stall, s.id);
  std::optional<problem> fault = isSFTP(p) ? downloadSFTP(place, work.ctx(), s, &work.progress())
                                           : downloadFTPEdit(place, work.ctx(), s, &work.progress());
  // Asked before the plain fault, since a stall also surfaces as a fault but needs its own
  // message. A download that finished is kept even if the watch fired.
  if (work.stalled() && fault) return editStalled(place.stall);
  if (fault) return *fault;

  auto st = lstatPath(s.local);
  if (!st || !S_ISREG(st->st_mode)) return editUnsafePath();
  if (auto e = chmodPath(s.local, 0600))
    return explain("Prepare local copy", error::system(e->number(), "chmod " + s.local));
  auto h = hashFile(s.local);
  if (!h) return explain("Read local copy", h.failure());
  // The copy must hold as many bytes as the server reported: 1180 bytes against a record of 1200
  // is refused.
  if (h->tooLarge || h->bytes != s.server.size) return serverFileChanged();
  st = lstatPath(s.local);
  if (!st) return explain("Prepare local copy", error::system(st.failure().number(), "stat " + s.local));
  s.server.sha256 = h->sha;
  // Base and cached hash start out equal, so the first status shows the copy as unchanged without
  // reading it again.
  s.baseSHA = h->sha;
  s.seenSHA = h->sha;
  s.seenSize = static_cast<std::int64_t>(st->st_size);
  s.seenMod = nanosOf(*st);
  s.opened = unixNow(place.sessions);

  editStarted out;
  {
    std::lock_guard lock(place.sessions.mu);
    // Other downloads may have filled the map in the meantime; returning here lets the guard
    // remove the folder.
    if (place.sessions.m.size() >= editSessionLimit) return editLimit();
    out.session = publicCopy(s);
    place.sessions.m.emplace(s.id, std::move(s));
  }
  // Set directly after the move: the guard refers to s.dir, which no longer holds a dependable
  // path.
  guard.keep = true;
  if (out.session.weakCheck)
    out.notice = warningIssue(std::string(editStage), "EDIT_WEAK_CHECK",
                              "Corvidel can only compare the size of this server file",
                              "This server does not report modification times. A change by someone else that keeps "
                              "the same size will not be detected before your upload replaces the file.");
  return out;
}

// The lock stays held while the launcher starts, so editClose cannot remove the copy between the
// check and the launch.
result<editSession> editOpen(editPlace& place, const std::string& id) {
  cleanupEdits(place);
  std::string local;
  {
    std::lock_guard lock(place.sessions.mu);
    editSession* s = findLocked(place.sessions, id);
    if (!s) return notFound();
    auto copy = checkedLocal(place.servers.data, *s);
    if (!copy) return copy.takeFailure();
    if (editUnsafeFor(place.sessions.system, s->name)) return programFile();
    local = copy->path;
    // A value returned by `open` means that the launch failed.
    if (place.sessions.open(local))
      return editIssue("EDIT_OPEN_FAILED", "No application opened the file",
                       "Make sure an application is set to open this file type, then try again.");
    return publicCopy(*s);
  }
}

// Refreshes `changed` and `missing` of each session from its copy on disk, then returns public
// copies, oldest first. Unchanged files cost little, as localHash answers them from its cache.
std::vector<editSession> editStatus(editPlace& place) {
  cleanupEdits(place);
  std::vector<editSession> out;
  std::lock_guard lock(place.sessions.mu);
  for (auto& [id, s] : place.sessions.m) {
    auto h = localHash(place.servers.data, s);
    // Copies start within the size limit, so one that is now too large must have been edited: it
    // is shown as changed, not as missing.
    const bool large = !h && h.failure().code == "EDIT_TOO_LARGE";
    s.missing = !h && !large;
    s.changed = large ? true : (s.missing ? false : *h != s.baseSHA);
    out.push_back(publicCopy(s));
  }
  std::sort(out.begin(), out.end(), [](const editSession& a, const editSession& b) {
    // Times are whole seconds; the id settles ties, so the order does not jump between calls.
    return a.opened != b.opened ? a.opened < b.opened : a.id < b.id;
  });
  return out;
}

// Works in three steps: mark the session and copy it under the lock, transfer without the lock,
// then record the outcome under the lock. Later returns must clear the mark, or the session could
// no longer be uploaded, saved or closed.
result<editSession> editUpload(editPlace& place, const context& ctx, const std::string& id, bool force,
                               const std::string& connectionId) {
  cleanupEdits(place);
  editSession work;
  std::string sha;
  {
    std::lock_guard lock(place.sessions.mu);
    editSession* s = findLocked(place.sessions, id);
    if (!s) return notFound();
    if (s->connectionId != connectionId)
      return editIssue("EDIT_CONNECTION", "This file belongs to another connection",
                       "Upload it from the connection tab it was opened from.");
    if (s->uploading) return editIssue("BUSY", "The file is already uploading", "Wait for the upload to finish.");
    // Proves the path and fixes the hash of what is about to be sent; this hash, not one taken
    // afterwards, becomes the new base.
    auto h = localHash(place.servers.data, *s);
    if (!h) return h.takeFailure();
    sha = *h;
    s->uploading = true;
    work = *s;
  }
  auto clearMark = [&] {
    std::lock_guard lock(place.sessions.mu);
    // Looked up again by id, because the earlier pointer is not kept across the unlock.
    if (editSession* s = findLocked(place.sessions, id)) s->uploading = false;
  };
  // The upload derives its name from the local file, so both paths have to end in the session's
  // name before anything is sent.
  if (baseName(work.local) != work.name || work.path != joinPath(folderOf(work.path), work.name)) {
    clearMark();
    return editUnsafePath();
  }
  // A server that stops answering ends the upload after the stall limit too.
  watchedWork upload(limitedEdit(place, ctx.withTimeout(editTransferLimit)), place.stall, id);
  auto fresh = isSFTP(work.account) ? uploadSFTP(place, upload.ctx(), work, work.local, force, &upload.progress())
                                    : ftpEditUpload(place, upload.ctx(), work, work.local, force, &upload.progress());
  if (upload.stalled() && !fresh) fresh = editUploadStalled(place.stall);
  std::lock_guard lock(place.sessions.mu);
  editSession* s = findLocked(place.sessions, id);
  if (!s) return notFound();
  s->uploading = false;
  // On failure the old server record and base hash stay, so the copy still counts as changed and
  // the upload can be tried again.
  if (!fresh) return fresh.takeFailure();
  s->server = *fresh;
  s->server.sha256 = sha;
  s->baseSHA = sha;
  s->uploaded = unixNow(place.sessions);
  // An editor may save during the transfer. If B was sent and a status call cached C meanwhile,
  // the cache is dropped, and the next status hashes the file again and compares it with B.
  if (s->seenSHA != sha) s->seenSHA.clear();
  s->changed = false;
  return publicCopy(*s);
}

// An unknown id counts as closed. The folder goes before the map entry, so when the removal fails
// the session stays and can be closed again.
std::optional<problem> editClose(editPlace& place, const std::string& id) {
  cleanupEdits(place);
  std::lock_guard lock(place.sessions.mu);
  editSession* s = findLocked(place.sessions, id);
  if (!s) return std::nullopt;
  if (s->uploading) return editIssue("BUSY", "The file is uploading", "Wait for the upload to finish, then close it.");
  if (auto p = removeEditDir(place.servers.data, s->dir)) return p;
  place.sessions.m.erase(id);
  return std::nullopt;
}

namespace {

// The session's folder as a root, once its copy is proved. The caller holds the lock.
result<rooted> sessionRoot(editPlace& place, const editSession& s) {
  // The caller gets an opened folder, so its reads and writes work by name inside it instead of
  // going through the whole path again.
  auto copy = checkedLocal(place.servers.data, s);
  if (!copy) return copy.takeFailure();
  auto root = rooted::open(s.dir);
  if (!root) return editUnsafePath();
  return std::move(*root);
}

}  // namespace

result<editText> editRead(editPlace& place, const std::string& id) {
  cleanupEdits(place);
  std::lock_guard lock(place.sessions.mu);
  editSession* s = findLocked(place.sessions, id);
  if (!s) return notFound();
  auto root = sessionRoot(place, *s);
  if (!root) return root.takeFailure();
  auto read = readRootText(*root, s->name);
  if (!read) return read.takeFailure();
  return editText{std::move(read->doc), publicCopy(*s)};
}

// Saves text from the built-in editor into the copy, provided the file still matches
// `save.expect`. The server is not touched; that takes an upload.
result<editText> editWrite(editPlace& place, const std::string& id, const textSave& save) {
  cleanupEdits(place);
  // Encoded before the lock is taken, so text that cannot be encoded fails without touching the
  // session.
  auto bytes = encodeText(save.text, save.bom, save.lineEnding);
  if (!bytes) return bytes.takeFailure();
  std::lock_guard lock(place.sessions.mu);
  editSession* s = findLocked(place.sessions, id);
  if (!s) return notFound();
  // The upload may be reading this file now, and a save would mix two versions.
  if (s->uploading) return editIssue("BUSY", "The file is uploading", "Wait for the upload to finish, then save again.");
  auto root = sessionRoot(place, *s);
  if (!root) return root.takeFailure();
  // Stops the save when another program changed the copy since the text was read, so that its work
  // is not overwritten.
  auto mode = checkUnchanged(*root, s->name, save.expect);
  if (!mode) return mode.takeFailure();
  if (auto p = writeRootText(*root, s->name, *bytes, 0600)) return *p;
  // Read back from disk, so the cached size, time and hash describe the file as it really lies
  // there.
  auto saved = readRootText(*root, s->name);
  if (!saved) return saved.takeFailure();
  s->seenSize = saved->doc.size;
  s->seenMod = nanosOf(saved->info);
  s->seenSHA = saved->doc.sha256;
  // Saving the original content again makes this false, since the comparison is by hash and not by
  // the act of saving.
  s->changed = saved->doc.sha256 != s->baseSHA;
  s->missing = false;
  // The caller already has the text it sent, so the answer carries just the details about it.
  saved->doc.text.clear();
  return editText{std::move(saved->doc), publicCopy(*s)};
}

}  // namespace corvidel
