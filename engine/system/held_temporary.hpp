// A hidden temporary item beside the place of a new file or folder: local
// work that builds something (a copy, an extraction) writes under the name
// ".corvidel-" + 16 hexadecimal characters + ".part" and gives the item its
// real name only when it is complete, with a rename that never replaces.
// A process killed midway therefore leaves only the hidden name, never half
// a file or half a tree under a name that looks finished.
//
// While the work runs the item is held with flock on a descriptor of its
// own, so a sweep in this or another process never takes a temporary that
// is still being written; the sweep at the start of the next piece of work
// removes what was left behind.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "system/rooted.hpp"

namespace corvidel {

// A leftover is swept only when it has not been changed for this long: a
// temporary of another process that does not hold it (one that lost its
// lock some other way) still gets time to finish.
inline constexpr std::chrono::minutes temporaryLeftoverAge{10};

// True for ".corvidel-" + 16 lower-case hexadecimal characters + ".part".
bool heldTemporaryName(std::string_view name);

class heldTemporary {
 public:
  enum class kind { file, folder };

  // Creates a new hidden item in the folder `folder` below the root (""
  // for the root itself), never following a link: a file open for writing
  // (mode `mode`, exclusive) or a folder (mode `mode`), and holds it.
  static fallible<heldTemporary> create(const rooted& root, std::string_view folder, kind k, mode_t mode);

  heldTemporary(heldTemporary&& o) noexcept;
  heldTemporary& operator=(heldTemporary&&) = delete;
  heldTemporary(const heldTemporary&) = delete;
  heldTemporary& operator=(const heldTemporary&) = delete;
  // Removes the item (a folder with everything in it) unless published.
  ~heldTemporary();

  const std::string& name() const { return name_; }
  // The item's path below the root it was created from.
  const std::string& rel() const { return rel_; }
  // The held descriptor: the file open for writing, or the folder.
  int fd() const { return item_.get(); }

  // Gives the item the name `finalName` in its folder without replacing
  // anything (EEXIST when the name is taken: the item stays hidden and held,
  // ready for another name); then the hold ends. A file's descriptor is
  // closed then, and its close error makes the publish fail with the new
  // name removed again.
  [[nodiscard]] std::optional<error> publish(std::string_view finalName);
  // The same, replacing an item of that name (a file over a file).
  [[nodiscard]] std::optional<error> publishOver(std::string_view finalName);

 private:
  heldTemporary(uniqueFd folder, uniqueFd item, std::string name, std::string rel, kind k, struct stat info)
      : folder_(std::move(folder)), item_(std::move(item)), name_(std::move(name)), rel_(std::move(rel)),
        kind_(k), info_(info) {}
  [[nodiscard]] std::optional<error> published(std::string_view finalName);
  void remove();

  uniqueFd folder_;  // the folder holding the item
  uniqueFd item_;    // the item, locked
  std::string name_, rel_;
  kind kind_;
  struct stat info_ {};
  bool done_ = false;  // published or moved from
};

// Removes, in the root folder itself, every leftover named as above that is
// a regular file or a folder (never a link), last changed more than `age`
// ago and held by nobody. Everything is done through descriptors and
// nothing is followed; failures leave the item where it is.
void sweepTemporaries(const rooted& folder, std::chrono::seconds age = temporaryLeftoverAge);

}  // namespace corvidel
