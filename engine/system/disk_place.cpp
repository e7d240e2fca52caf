/*
 * Adds to a disk-refusal error the folder, the room needed and, for a full disk, the room left.
 */
#include "system/disk_place.hpp"

#include <cerrno>

#include "system/private_folder.hpp"

namespace corvidel {

error placedError(error e, const std::string& folder, std::optional<std::uint64_t> needed, std::uint64_t released) {
  const bool full = e.is(ENOSPC);
  if (!full && !e.is(EDQUOT) && !e.is(EROFS)) return e;
  if (e.place()) return e;  // told already, nearer the write
  localPlace where{folder, needed, std::nullopt};
  if (full) {
    // When the measurement fails, the free room stays unset.
    if (auto room = diskFree(folder)) where.free = *room + released;
  }
  return error::placed(std::move(where), std::move(e));
}

}  // namespace corvidel
