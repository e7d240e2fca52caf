// Renaming and deleting one listed item, here and on the connected server,
// and the item check every single-item action runs first.
//
// Nothing here ever replaces or destroys what the user did not point at: a
// local delete moves the item to the Trash, a rename never takes a name that
// is in use, a server folder is removed only when it is empty, and a link is
// never renamed, deleted or followed. Before changing an item its kind is
// looked at again without following links, so an item swapped since the
// listing is refused with ENTRY_CHANGED.
#pragma once

#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "files/item_request.hpp"
#include "servers/registry.hpp"
#include "ssh/sftp.hpp"
#include "system/rooted.hpp"

namespace corvidel {

// A server rename or delete, from its session or its FTP listing to the
// removal, is bounded by this.
inline constexpr std::chrono::seconds itemChangeLimit{25};

// The stage an item check reports under, and its problem when the item named
// by `path`, `name` and `kind` (and a rename's `newName`) cannot be used.
struct entryCheck {
  std::string stage;  // "Rename item" for a rename, else "Delete item"
  std::optional<problem> fault;
};
// The check of every single-item action: `local` chooses this computer's
// path rules. Callers whose action is neither a rename nor a delete present
// the problem under their own stage.
entryCheck validateEntryChange(const itemRequest& req, bool local);

// INVALID_ENTRY under the stage: the request names no item an action can take.
problem invalidEntry(std::string_view stage);

// "rename-local" and "delete-local": the item's new path in the Trash after
// a delete, "" after a rename.
result<std::string> changeLocalEntryAt(const itemRequest& req);
// The rename itself, inside the item's folder opened as a root.
[[nodiscard]] std::optional<problem> renameLocal(const rooted& root, const itemRequest& req,
                                                 std::string_view stage);

// "rename-remote" and "delete-remote" on the tab's server. The caller holds
// the tab's connection lock when the tab has a registry entry.
[[nodiscard]] std::optional<problem> changeRemoteEntry(const serverAccess& s, const context& ctx,
                                                       const itemRequest& req);
// The SFTP rename or delete over an open session.
[[nodiscard]] std::optional<problem> changeSFTPEntry(wire& w, const itemRequest& req, std::string_view stage);

// None when nothing exists at the server path; DESTINATION_EXISTS under the
// stage when anything does (a link included); `explain` of any other failure.
[[nodiscard]] std::optional<problem> sftpTargetAbsent(wire& w, const std::string& destination,
                                                      std::string_view stage);

}  // namespace corvidel
