// SFTP folder listings and their links: REALPATH, OPENDIR, windowed READDIR,
// CLOSE and the sorted entries; then each symbolic link resolved so that a
// link to a folder opens as one and a link to a file shows that file's size.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/listing.hpp"
#include "ssh/sftp.hpp"

namespace corvidel {

// A name SFTP carries between Linux hosts: one path element in UTF-8.
bool validSFTPName(std::string_view name);

// The folder's entries. Strict refuses a folder holding a name we cannot
// use (an error of the kind unusableName); otherwise such names are left
// out and counted in `leftOut`.
fallible<listing> listFolder(wire& w, const std::string& folder, bool strict = false);
// Appends the names of one READDIR reply to the listing, each path being
// `prefix` and the name; strict as for listFolder.
[[nodiscard]] std::optional<error> appendNames(cursor& c, listing& l, const std::string& prefix, bool strict);
// Resolves the symbolic links of a listing in place.
[[nodiscard]] std::optional<error> followLinks(wire& w, listing& l);

}  // namespace corvidel
