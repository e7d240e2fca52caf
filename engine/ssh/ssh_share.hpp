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

namespace corvidel {

struct app;

// A master lives this long after its last session.
inline constexpr int sshControlPersistSeconds = 180;
// Limit of one `-O check` or `-O exit`, and the wait for its output.
inline constexpr std::chrono::seconds sshControlCommandLimit{3};
inline constexpr std::chrono::seconds sshControlCommandCollect{1};
// Longest control folder path under $XDG_RUNTIME_DIR: a socket path must fit
// in sun_path (108 bytes) with the 20-character name and the 17-character
// suffix ssh adds while it creates the socket.
inline constexpr std::size_t sshControlFolderLongest = 64;

// The masters this engine started, by socket path, each with its profile
// (without password). `mu` serialises every check, start and change.
struct sshShares {
  std::mutex mu;
  std::map<std::string, profile> sockets;
};

// Makes and checks the private control folder: $XDG_RUNTIME_DIR/corvidel
// when $XDG_RUNTIME_DIR is the user's own 0700 folder, else
// /tmp/corvidel-UID. An existing folder that is a link, not a folder, not
// exactly 0700 or not ours is refused ("unsafe ssh control folder").
fallible<std::string> sshControlDir();
// The same checks for one given folder (created 0700 when missing).
std::optional<error> checkControlFolder(const std::string& folder);

// The socket of the profile's master: the control folder and 20 hexadecimal
// characters of a digest over the data folder, the account, the key path,
// the pin file and the ssh-configuration choice.
fallible<std::string> sshControlPath(app& a, const profile& p);

// The options of a running master for a session, starting one when none
// answers. None without a problem: sharing is not possible and the session
// connects directly.
struct shareResult {
  std::optional<std::vector<std::string>> options;
  std::optional<problem> fault;
};
shareResult sharedConnection(app& a, const context& ctx, const std::vector<std::string>& base,
                             const std::string& secret, const profile& p);
// The options of a running master, never starting one.
std::optional<std::vector<std::string>> existingShare(app& a, const context& ctx,
                                                      const std::vector<std::string>& base,
                                                      const profile& p);
bool sshMasterAlive(const context& ctx, const std::vector<std::string>& base,
                    const std::string& socket, const std::string& host);

// Stops every master this engine started that none of the profiles needs;
// with no profiles, all of them.
void closeUnusedShares(app& a, const std::vector<profile>& inUse);
void closeSharedConnections(app& a);

}  // namespace corvidel
