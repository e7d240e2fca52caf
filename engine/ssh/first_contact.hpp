// The first connection to an SFTP server: its keys scanned and shown for
// review, the key the user approved pinned, then a session that lists the
// start folder, or the home folder when the start folder cannot be listed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/listing.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "ssh/host_keys.hpp"
#include "ssh/ssh_client.hpp"

namespace corvidel {

struct connectAtResult {
  std::optional<corvidel::listing> list;
  std::vector<hostKey> keys;  // the server's keys, for a review
  bool fellBack = false;
  std::optional<problem> fault;
};
// The profile carries the account's password when it signs in with one.
connectAtResult connectAt(sshClient& ssh, const context& ctx, const profile& p,
                          const std::string& fingerprint, const std::optional<std::string>& start);

}  // namespace corvidel
