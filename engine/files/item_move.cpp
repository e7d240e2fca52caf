/*
 * Both moves check the request's fields, compare the item's present kind with the requested one,
 * and only then rename, so a refusal before that step changes nothing. Locally, both folders are
 * held open as roots and the rename works between them; on a server, the steps run as a callback
 * on a session opened for the move. An empty result means success, which includes a move into the
 * folder the item is already in.
 */
#include "files/item_move.hpp"

#include <sys/stat.h>

#include "core/ascii.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "files/file_actions.hpp"
#include "ssh/ssh.hpp"
#include "system/exclusive_rename.hpp"
#include "system/file_io.hpp"
#include "system/rooted.hpp"
#include "transfer/transfer_problems.hpp"

namespace corvidel {

namespace {

constexpr std::string_view moveStage = "Move item";

problem moveIssue(std::string code, std::string title, std::string next) {
  return issue(std::string(moveStage), std::move(code), std::move(title), std::move(next));
}

// The length 3 is spelled out because the NUL would otherwise end the search set early.
bool moveCleanFolder(std::string_view path) {
  return !path.empty() && path.front() == '/' && cleanPath(path) == path &&
         path.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool moveSameKind(const struct stat& st, std::string_view kind) {
  return kind == "folder" ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

problem unavailableHere() {
  return moveIssue("MOVE_UNAVAILABLE", "This location does not support a safe move",
                   "Move within the same drive, or use your system file manager to copy and verify the item first.");
}

}  // namespace

std::optional<problem> validateMove(bool local, const moveItemRequest& req) {
  // With item.rename false this checks path, name and kind, and reports under "Delete item", so
  // the stage is replaced below.
  auto checked = validateEntryChange(req.item, local);
  if (checked.fault) {
    checked.fault->stage = std::string(moveStage);
    return checked.fault;
  }
  if (!moveCleanFolder(req.destination)) return destinationFolderInvalid(moveStage);
  return std::nullopt;
}

std::optional<problem> moveLocalEntry(const moveItemRequest& req) {
  if (auto p = validateMove(true, req)) return p;
  const itemRequest& item = req.item;
  auto source = rooted::open(item.path);
  if (!source) return explain(moveStage, source.failure());
  auto st = source->lstat(item.name, rooted::links::never);
  if (!st) return explain(moveStage, st.failure());
  if (!moveSameKind(*st, item.kind)) return entryChanged(moveStage);
  auto target = rooted::open(req.destination);
  if (!target) return explain(moveStage, target.failure());

  auto fromSeen = statFile(source->fd());
  auto toSeen = fromSeen ? statFile(target->fd()) : fromSeen;
  if (!fromSeen || !toSeen)
    return moveIssue("INVALID_DESTINATION", "The destination is unavailable", "Refresh both folders and try again.");
  const struct stat& from = *fromSeen;
  const struct stat& to = *toSeen;
  // Device and inode identify a folder however its path is spelled. Without this test the item
  // could collide with itself and be reported as a name in use.
  if (from.st_dev == to.st_dev && from.st_ino == to.st_ino) return std::nullopt;

  // A folder moved into itself or below itself: the rename would refuse it
  // with EINVAL; it is told before anything is tried.
  if (item.kind == "folder" && from.st_dev == to.st_dev) {
    auto moving = source->openFolder(item.name, rooted::links::never);
    if (moving) {
      // The added slash keeps siblings apart: moving /a/doc into /a/doc/x is refused here, into
      // /a/docs is not. If either path cannot be read, the rename itself decides.
      auto inside = moving->path();
      auto there = target->path();
      if (inside && there && (*there == *inside || startsWith(*there, *inside + "/")))
        return explain(moveStage, error::system(EINVAL, "move a folder into itself"));
    }
  }

  auto e = moveLocalExclusive(*source, item.name, *target, item.name);
  if (!e) return std::nullopt;
  if (e->is(EEXIST)) return nameInUseThere(moveStage);
  // EXDEV means the folders are on different file systems, where a rename cannot work; no copy and
  // delete is tried instead.
  if (e->is(EXDEV) || exclusiveRenameUnsupported(*e)) return unavailableHere();
  return explain(moveStage, *e);
}

std::optional<problem> moveSFTPEntry(wire& w, const moveItemRequest& req) {
  const itemRequest& item = req.item;
  const std::string source = joinPath(item.path, item.name);
  auto attrs = w.stat(source);
  if (!attrs) return explain(moveStage, attrs.failure());
  if (attrs->kind() != item.kind) return entryChanged(moveStage);
  auto into = w.stat(req.destination);
  if (!into) return explain(moveStage, into.failure());
  if (into->kind() != "folder") return serverFolderRequired(moveStage);
  const std::string target = joinPath(req.destination, item.name);
  // This comes before the look at the target, which would find the item itself and report a
  // conflict. Comparing text is enough because validateMove accepts only clean paths.
  if (target == source) return std::nullopt;
  if (auto p = sftpTargetAbsent(w, target, moveStage)) return p;
  auto e = w.rename(source, target);
  if (!e) return std::nullopt;
  // Something at the target now means the name was taken after the first look. If this look fails
  // too, the rename's own error is kept.
  if (!w.stat(target)) return explain(moveStage, *e);
  return moveIssue("DESTINATION_EXISTS", "This name is already in use",
                   "Refresh both folders. The destination was not replaced.");
}

std::optional<problem> moveRemoteEntry(const serverAccess& s, const context& ctx, const moveItemRequest& req) {
  if (auto p = validateMove(false, req)) return p;
  if (!isSFTP(req.item.profile))
    return moveIssue("MOVE_UNAVAILABLE", "Use SFTP to move server items",
                     "Connect using SFTP to move an item without replacing an existing destination.");
  auto p = openSession(s.ssh, ctx, withHeldPassword(s.conns, req.item.profile), itemChangeLimit, false,
                       [&](wire& w) { return moveSFTPEntry(w, req); });
  // The connection may drop after the server renamed the item but before its answer arrived, so
  // neither outcome can be assumed.
  if (p && p->code == "CONNECTION_CLOSED")
    p->next = "Refresh both source and destination folders to check whether the move went through before trying again.";
  return p;
}

}  // namespace corvidel
