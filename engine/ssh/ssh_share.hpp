// Shared OpenSSH connections. One OpenSSH master connection per account
// signs in once; later sessions of the account run over it without signing
// in again, and it ends by itself 180 seconds after its last session. This
// unit owns the private control folder (which also holds the password
// sockets), the name of each master's socket, starting and checking masters,
// and stopping the masters no open connection needs.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "ssh/ssh_client.hpp"
#include "system/runtime_folder.hpp"

namespace corvidel {

// A master lives this long after its last session.
inline constexpr int sshControlPersistSeconds = 180;
// Limit of one `-O check` or `-O exit`, and the wait for its output.
inline constexpr std::chrono::seconds sshControlCommandLimit{3};
inline constexpr std::chrono::seconds sshControlCommandCollect{1};
// The socket of the profile's master: the control folder and 20 hexadecimal
// characters of a digest over the data folder, the account, the key path,
// the pin file and the ssh-configuration choice.
fallible<std::string> sshControlPath(const sshClient& ssh, const profile& p);

// The options of a running master for a session, starting one when none
// answers. None without a problem: sharing is not possible and the session
// connects directly.
struct shareResult {
  std::optional<std::vector<std::string>> options;
  std::optional<problem> fault;
};
shareResult sharedConnection(sshClient& ssh, const context& ctx, const std::vector<std::string>& base,
                             const std::string& secret, const profile& p);
// The options of a running master, never starting one.
std::optional<std::vector<std::string>> existingShare(sshClient& ssh, const context& ctx,
                                                      const std::vector<std::string>& base,
                                                      const profile& p);
bool sshMasterAlive(const context& ctx, const std::vector<std::string>& base,
                    const std::string& socket, const std::string& host);

// Stops every master this engine started that none of the profiles needs;
// with no profiles, all of them.
void closeUnusedShares(sshClient& ssh, const std::vector<profile>& inUse);
void closeSharedConnections(sshClient& ssh);

}  // namespace corvidel
