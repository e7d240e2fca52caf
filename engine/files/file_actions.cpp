#include "files/file_actions.hpp"

#include <sys/stat.h>

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ftp/ftp.hpp"
#include "servers/ftp_remote.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/ssh.hpp"
#include "system/disk_place.hpp"
#include "system/exclusive_rename.hpp"
#include "system/trash.hpp"
#include "transfer/transfer_problems.hpp"

namespace corvidel {

namespace {

constexpr std::string_view renameStage = "Rename item";
constexpr std::string_view deleteStage = "Delete item";

problem invalidName() {
  return issue(std::string(renameStage), "INVALID_NAME", "Choose a valid name",
               "Enter a visible name without slashes, unsupported characters or spaces at either end.");
}

problem nameInUse() {
  return issue(std::string(renameStage), "DESTINATION_EXISTS", "This name is already in use",
               "Choose a different name. The existing item was kept.");
}

problem folderNotEmpty() {
  return issue(std::string(deleteStage), "FOLDER_NOT_EMPTY", "This folder contains items",
               "Open the folder and review its contents. Corvidel only deletes empty server folders.");
}

// An absolute folder path in its clean form, with nothing in it that could
// end a protocol line. This computer follows the same "/" rules as servers.
bool cleanFolder(std::string_view path) {
  return !path.empty() && path.front() == '/' && cleanPath(path) == path &&
         path.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// One element that names an item of the folder and nothing beyond it.
// cleanPathText adds valid UTF-8 without Latin-1 control characters; on
// Linux a valid name is already its own last element.
bool usableName(std::string_view name) { return validName(name) && cleanPathText(name); }

bool sameKind(const struct stat& st, std::string_view kind) {
  return kind == "folder" ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

problem trashUnavailable() {
  return issue(std::string(deleteStage), "TRASH_UNAVAILABLE", "The Trash is unavailable here",
               "Nothing was deleted. Corvidel only moves local items to the Trash or Recycle Bin, and "
               "this computer or drive does not offer one. Use your system file manager if you want to "
               "delete it.");
}

result<std::string> trashLocal(const rooted& root, const itemRequest& req, std::string_view stage) {
  auto moved = moveToTrash(root, req.name);
  if (moved) return std::move(*moved);
  if (isTrashUnavailable(moved.failure())) return trashUnavailable();
  return explain(stage, moved.failure());
}

// The FTP and FTPS delete. The item is proved by a listing of its folder,
// and a folder by a listing of itself, before the one removal command is
// sent: FTP has no way to look at one item without following links.
std::optional<problem> deleteFTP(const serverAccess& s, const context& ctx, const itemRequest& req) {
  const std::string stage(deleteStage);
  context limited = ctx.withTimeout(itemChangeLimit);
  auto entry = readyFTP(s, limited, req.connectionId, req.profile);
  if (!entry) return entry.failure();
  ftpClient& client = *(*entry)->client;

  auto folder = client.list(limited, req.path);
  if (!folder) return folder.takeFailure();
  bool found = false;
  for (const corvidel::entry& e : folder->entries)
    if (e.name == req.name && e.kind == req.kind && !e.linkItem) found = true;
  if (folder->path != req.path || !found) return entryChanged(stage);

  const std::string target = joinPath(req.path, req.name);
  const bool isFolder = req.kind == "folder";
  if (isFolder) {
    // A link to a folder would be followed by the listing: the server then
    // reports another path than the one asked for.
    auto inside = client.list(limited, target);
    if (!inside) return inside.takeFailure();
    if (inside->path != target) return entryChanged(stage);
    if (!inside->entries.empty()) return folderNotEmpty();
  }

  ftpReply r = client.command(limited, (isFolder ? "RMD " : "DELE ") + target);
  // Only 250 says the item is gone; another positive code is no promise.
  if (!r.err && r.code == 250) return std::nullopt;
  problem failure = ftpProblem(stage, r.code, r.err);
  if (failure.code == "FTP_CONNECTION") {
    // The server may have removed the item before the connection went; the
    // next operation on the tab signs in again.
    (*entry)->client.reset();
    failure.next = "Refresh the parent folder to check whether the server removed the item before trying again.";
  } else if (isFolder && r.code == 550) {
    failure.next = "Check that the folder is empty and that your account can delete it.";
  }
  return failure;
}

}  // namespace

problem invalidEntry(std::string_view stage) {
  return issue(std::string(stage), "INVALID_ENTRY", "Choose a file or folder",
               "Refresh the folder and select a supported item.");
}

entryCheck validateEntryChange(const itemRequest& req, bool local) {
  (void)local;  // both path rules are the "/" rules on this system
  entryCheck out;
  out.stage = std::string(req.rename ? renameStage : deleteStage);
  if (!cleanFolder(req.path) || !usableName(req.name) || (req.kind != "file" && req.kind != "folder")) {
    out.fault = invalidEntry(out.stage);
    return out;
  }
  if (!req.rename) return out;
  // A name the file system cannot hold is told as such, before the usual rules.
  if (auto p = nameLengthProblem(renameStage, req.newName)) out.fault = std::move(p);
  else if (!validFolderName(req.newName)) out.fault = invalidName();
  return out;
}

result<std::string> changeLocalEntryAt(const itemRequest& req) {
  auto [stage, fault] = validateEntryChange(req, true);
  if (fault) return *fault;
  auto root = rooted::open(req.path);
  if (!root) return explain(stage, root.failure());
  auto st = root->lstat(req.name);
  if (!st) return explain(stage, st.failure());
  if (!sameKind(*st, req.kind)) return entryChanged(stage);
  if (!req.rename) return trashLocal(*root, req, stage);
  if (auto p = renameLocal(*root, req, stage)) return *p;
  return std::string();
}

std::optional<problem> renameLocal(const rooted& root, const itemRequest& req, std::string_view stage) {
  if (req.newName == req.name) return std::nullopt;
  auto e = moveLocalExclusive(root, req.name, root, req.newName);
  if (!e) return std::nullopt;
  if (e->is(EEXIST)) return nameInUse();
  if (exclusiveRenameUnsupported(*e))
    return issue(std::string(renameStage), "RENAME_UNAVAILABLE", "Safe rename is unavailable here",
                 "Use your system file manager to rename this item.");
  return explain(stage, placedError(*e, req.path));
}

std::optional<problem> changeRemoteEntry(const serverAccess& s, const context& ctx, const itemRequest& req) {
  auto [stage, fault] = validateEntryChange(req, false);
  if (fault) return fault;
  if (isSFTP(req.profile)) {
    auto p = openSession(s.ssh, ctx, withHeldPassword(s.conns, req.profile), itemChangeLimit, false,
                         [&](wire& w) { return changeSFTPEntry(w, req, stage); });
    if (p && p->code == "CONNECTION_CLOSED") {
      p->stage = stage;
      p->next = "Reconnect and refresh the parent folder to check whether the change went through before trying again.";
    }
    return p;
  }
  // FTP's RNTO replaces an existing file on most servers: no rename there.
  if (req.rename)
    return issue(std::string(renameStage), "RENAME_UNAVAILABLE", "Use SFTP to rename server items",
                 "With FTP or FTPS, the server may replace a file with the same name. Connect using SFTP "
                 "if your server supports it.");
  return deleteFTP(s, ctx, req);
}

std::optional<problem> changeSFTPEntry(wire& w, const itemRequest& req, std::string_view stage) {
  const std::string full = joinPath(req.path, req.name);
  auto attrs = w.stat(full);
  if (!attrs) return explain(stage, attrs.failure());
  // Links and special items are "other" and never match.
  if (attrs->kind() != req.kind) return entryChanged(stage);

  if (req.rename) {
    if (req.newName == req.name) return std::nullopt;
    const std::string destination = joinPath(req.path, req.newName);
    if (auto p = sftpTargetAbsent(w, destination, stage)) return p;
    auto e = w.rename(full, destination);
    if (!e) return std::nullopt;
    // Servers answer "exists" (11) or a bare "failure" (4) when another
    // writer took the name since the look; only a second look tells the
    // failure apart from, say, a missing folder.
    const int status = sftpStatusOf(*e);
    if (status == sftp::statusFileExists || (status == sftp::statusFailure && w.stat(destination)))
      return nameInUse();
    return explain(stage, *e);
  }

  if (req.kind == "file") return explain(stage, w.remove(full));
  auto e = w.rmdir(full);
  if (!e) return std::nullopt;
  if (sftpStatusOf(*e) == sftp::statusFailure) {
    auto inside = listFolder(w, full);
    if (inside && !inside->entries.empty()) return folderNotEmpty();
  }
  return explain(stage, *e);
}

std::optional<problem> sftpTargetAbsent(wire& w, const std::string& destination, std::string_view stage) {
  auto attrs = w.stat(destination);
  if (attrs) return destinationFileExists(stage);
  if (sftpStatusOf(attrs.failure()) == sftp::statusNoSuchFile) return std::nullopt;
  return explain(stage, attrs.failure());
}

}  // namespace corvidel
