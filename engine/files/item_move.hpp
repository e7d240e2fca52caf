// Moving one listed item into another folder of the same side: on this
// computer by an exclusive rename (never across drives), on an SFTP server by
// the plain rename after a look at the target. A move never replaces
// anything: the item is either at its old place or at its new one.
#pragma once

#include <optional>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "files/item_request.hpp"
#include "servers/registry.hpp"
#include "ssh/sftp.hpp"

namespace corvidel {

// A move's item fields and its destination folder.
struct moveItemRequest {
  itemRequest item;
  std::string destination;
};

// The check of both moves' fields, under the stage "Move item".
[[nodiscard]] std::optional<problem> validateMove(bool local, const moveItemRequest& req);
// "move-local".
[[nodiscard]] std::optional<problem> moveLocalEntry(const moveItemRequest& req);
// "move-remote": SFTP only; the caller holds the tab's connection lock.
[[nodiscard]] std::optional<problem> moveRemoteEntry(const serverAccess& s, const context& ctx, const moveItemRequest& req);
// The server move on an open session.
[[nodiscard]] std::optional<problem> moveSFTPEntry(wire& w, const moveItemRequest& req);

}  // namespace corvidel
