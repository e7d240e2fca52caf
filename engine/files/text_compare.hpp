// "text-diff": a file on this computer against the server file of the same
// name, both read as snapshots (the server's over SFTP), then compared.
#pragma once

#include "core/context.hpp"
#include "core/problem.hpp"
#include "files/item_request.hpp"
#include "files/snapshot.hpp"
#include "files/text_diff.hpp"
#include "servers/registry.hpp"

namespace corvidel {

// The local file and the server file's session, from sign-in to the last READ.
inline constexpr std::chrono::seconds diffSessionLimit{25};

// The snapshot rules of either side ("local" or "remote"): 2 MiB, and a NUL
// among the first bytes refuses the file before the rest is read.
snapshotRules diffSnapshotRules(const std::string& side);

// `path` and `name` on this computer, `remotePath` and `name` on the server.
result<textDiff> compareTextFiles(const serverAccess& s, const context& ctx, const itemRequest& req);

}  // namespace corvidel
