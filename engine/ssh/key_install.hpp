// Adding a public key to ~/.ssh/authorized_keys on an SFTP server, over
// SFTP itself: every existing line is kept, a file that appeared meanwhile
// is never overwritten, and an existing file is replaced only atomically and
// only when it did not change while the new copy was written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "ssh/sftp.hpp"
#include "ssh/ssh_client.hpp"
#include "ssh/ssh_keys.hpp"

namespace corvidel {

inline constexpr std::chrono::seconds keyInstallLimit{30};
// The largest authorized_keys changed: a file past it is no list of keys
// we should hold in memory and rewrite.
inline constexpr std::uint64_t authorizedKeysLimit = 1 << 20;
// The temporary copy beside authorized_keys: this prefix and 16 hexadecimal
// characters.
inline constexpr std::string_view authorizedKeysTemporaryPrefix = ".authorized_keys.corvidel-";

// The named key of the folder, read again, when it still has the fingerprint
// the user confirmed; else SSH_KEY_NOT_FOUND.
result<sshKeyInfo> sshKeyInstallTarget(const std::string& folder, const std::string& name,
                                       const std::string& fingerprint);

// True when a line that is no comment holds the key's type and blob as two
// neighbouring fields (options before them do not hide it).
bool hasAuthorizedKey(std::string_view content, const sshKeyInfo& key);

// The whole file, which must be exactly `size` bytes long.
fallible<std::string> readRemoteSmall(wire& w, const std::string& path, std::uint64_t size);
// A new file (never an existing one) with the content and the mode. A file
// this call created is removed again when a later step fails.
[[nodiscard]] std::optional<problem> writeRemoteSmall(wire& w, const std::string& path,
                                                      std::string_view content, std::uint32_t mode);

// The work on the session: true when the key was added, false when it was
// there already.
result<bool> appendAuthorizedKey(wire& w, const sshKeyInfo& key);

// The whole installation for an SFTP profile (with the password a session
// needs, when it signs in with one).
result<bool> installSSHKey(sshClient& ssh, const context& ctx, const std::string& folder,
                           const std::string& name, const std::string& fingerprint, const profile& p);

}  // namespace corvidel
