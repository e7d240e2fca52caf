// Snapshot readers: a whole file of this computer or of an SFTP server, read
// so that the bytes returned are the file as it was from the first look to
// the last. The item is looked at without following a link, opened, checked
// to be the same item, read, and looked at again; any change of identity,
// size or time on the way gives ENTRY_CHANGED, so a caller never shows or
// compares a file that was replaced, grew, shrank or was touched meanwhile.
//
// Previews, text comparison, archive previews and the assistant read files
// only through these. Each caller builds its own rules.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/problem.hpp"
#include "ssh/sftp.hpp"
#include "system/rooted.hpp"

namespace corvidel {

// The first bytes of a file that a reader shows to `peek` early.
inline constexpr std::size_t snapshotHeaderBytes = 12;

// Where a reader stands, for a test that changes the file between two steps.
enum class snapshotStep {
  looked,  // the item was looked at (lstat, LSTAT) and passed its checks
  opened,  // it was opened and found to be the same item
  read,    // a piece was read (the header and the rest locally; each READ on a server)
  ended,   // the end of the file was reached, before the last looks
};

struct snapshotRules {
  std::string stage;       // of every problem the reader makes itself
  std::int64_t limit = 0;  // the most bytes the file may hold
  std::function<problem()> notFile;   // the item is not a regular file
  std::function<problem()> tooLarge;  // above the limit (on a server also: size unknown)
  // An early look at the first bytes and the file's size; a problem ends the read.
  std::function<std::optional<problem>(std::string_view header, std::int64_t size)> peek;
  // Called after each step with the bytes collected so far; tests only.
  std::function<void(snapshotStep, std::size_t collected)> between;
};

// The regular file `name` of the local folder, read through a root opened on
// the folder so that the name cannot climb out of it.
result<std::string> readLocalSnapshot(const std::string& folder, const std::string& name,
                                      const snapshotRules& rules);
// The same inside a folder already opened as a root; `opened`, when given,
// receives the information of the opened file once the read proved it.
result<std::string> readRootSnapshot(const rooted& folder, const std::string& name, const snapshotRules& rules,
                                     struct stat* opened = nullptr);
// The server file at `path` over an open session.
result<std::string> readSFTPSnapshot(wire& w, const std::string& path, const snapshotRules& rules);

}  // namespace corvidel
