// Which file a preview may show, and its one opening. No GTK here.
#pragma once

#include <optional>
#include <string>

#include "bridge_messages.hpp"

namespace corvidel::shell {

inline constexpr std::size_t previewPathMost = 4096;

// The file to preview for the page's message, or none: an absolute path of
// at most 4096 bytes, without NUL and without a ".." piece, naming a regular
// file, or a link whose final target is a regular file in the link's own
// (resolved) folder; then the target's resolved path.
std::optional<std::string> quickLookTarget(const bridgeBody& body);

// Opens `path` for reading once: a final link is not followed, and only a
// regular file is kept (a FIFO swapped in never blocks the open). The
// descriptor, or -1.
int openPreviewed(const std::string& path);

}  // namespace corvidel::shell
