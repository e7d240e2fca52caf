// Listing one folder of this computer the way the page shows it: every item
// with its kind, size and time, symbolic links followed within their limits,
// folders first and then names in byte order.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/listing.hpp"
#include "core/problem.hpp"

namespace corvidel {

// Items are read in blocks of this many by at most this many workers; a
// folder of one block is read by the caller alone.
constexpr std::size_t statBlockSize = 512;
constexpr unsigned maxStatWorkers = 8;
// A folder full of links must not stall its listing: links past this count
// are reported with linkIssue "limit" instead of being followed.
constexpr int maxLinksPerListing = 1000;

// Lists the folder ("" is the user's home folder). The error of opening or
// reading it; items that vanish meanwhile and names that are not valid UTF-8
// are left out without a report.
fallible<listing> listLocal(const std::string& folder);

// The information of each named item of the open folder, links not
// followed; nothing where it could not be read.
std::vector<std::optional<struct stat>> statDirEntries(int folderFd,
                                                       const std::vector<std::string>& names);

// Resolves the symbolic links among the entries of the open folder in place;
// past the limit, the links last in name order are left unresolved.
void followLocalLinks(int folderFd, std::vector<entry>& entries);

}  // namespace corvidel
