// The request side of asking the assistant about a file: the checks of a
// zivi-file-prepare request and the snapshot reader of its side, a file of
// this computer or, over SFTP, of a server. The preparing itself
// (assistant/zivi_files) never touches a file.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "assistant/zivi_files.hpp"
#include "core/context.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "files/item_request.hpp"
#include "files/snapshot.hpp"
#include "servers/registry.hpp"

namespace corvidel {

// A server file's session, from sign-in to the last READ.
inline constexpr std::chrono::seconds ziviSessionLimit{25};

// The snapshot rules of either side: 8 MiB, only a regular file, and a NUL
// among the first bytes refuses the file before the rest is read.
snapshotRules ziviSnapshotRules();

// "zivi-file-prepare": the request's checks in order (the side, the item,
// a regular file, the range, SFTP for a server file), then the file
// prepared through the snapshot reader of its side. A name that is never
// shown is answered before anything is read or any session opened.
result<ziviFile> ziviFileRequest(const serverAccess& s, const context& ctx, std::string_view side,
                                 const itemRequest& item, const std::optional<ziviLineRange>& range);

}  // namespace corvidel
