// Shared OpenSSH connections. One OpenSSH master connection per account
// signs in once; later sessions of the account run over it without signing
// in again, and it ends by itself 180 seconds after its last session. This
// unit owns the private control folder (which also holds the password
// sockets), the name of each master's socket, starting, checking and ending
// masters, and stopping the masters no open connection needs.
//
// An account has at most one master. A check that gets no answer in time
// proves nothing: the master may only be slow. Its socket is never removed
// while anything listens on it (the master would live on unseen beside the
// next one); a master that stays silent is ended (asked to exit, then its
// process signalled) before another starts, and one that cannot be ended is
// left alone while the session connects directly.
#pragma once

#include <map>
#include <memory>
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

// One session's place on a master, from the hand-out to the session's end.
// A session that never starts tells what its server serves: no more
// channels at once than those that did start. A channel the server took and
// never answered also ends the master: it is not handed out again, and the
// next session of the account starts a fresh one.
class masterSeat {
 public:
  masterSeat(sshClient& ssh, std::string socket, std::vector<std::string> base, std::string host);
  ~masterSeat();
  masterSeat(const masterSeat&) = delete;
  masterSeat& operator=(const masterSeat&) = delete;

  const std::string& socket() const { return socket_; }
  void started();
  void neverStarted(bool hung);
  bool masterListening() const;

 private:
  sshClient& ssh_;
  std::string socket_, host_;
  std::vector<std::string> base_;
  bool started_ = false;
};

// The options of a running master for a session, starting one when none
// is there. A master that runs but does not answer is checked once more; one
// stopped, or silent again, is ended first. None without a problem: sharing
// is not possible and the session connects directly. The seat comes with
// the options.
struct shareResult {
  std::optional<std::vector<std::string>> options;
  std::optional<problem> fault;
  std::unique_ptr<masterSeat> seat;
};
shareResult sharedConnection(sshClient& ssh, const context& ctx, const std::vector<std::string>& base,
                             const std::string& secret, const profile& p);
// The options of a running master, never starting or ending one; none when
// no master answers or its server serves no more channels than are in use.
std::optional<shareResult> existingShare(sshClient& ssh, const context& ctx, const std::vector<std::string>& base,
                                         const profile& p);
// The most channels at once the account's server was seen to serve on one
// connection; 0 when no limit was seen.
int servedChannels(sshClient& ssh, const profile& p);
// A connection whose channels all went still at once, or that ended, while
// several carried work: its server serves one channel at a time (ProFTPD's
// mod_sftp holds every channel still once two receive file data, and can
// drop the connection then). The account is known to be served one channel
// from now on, and the master ends, so the sessions on it fail at once
// instead of stalling and the next one starts afresh.
void endStillShare(sshClient& ssh, const profile& p);
// One plain check of the master on the socket: true when it answered.
bool sshMasterAlive(const context& ctx, const std::vector<std::string>& base,
                    const std::string& socket, const std::string& host);

// Stops every master this engine started that none of the profiles needs;
// with no profiles, all of them. A master that does not end keeps its socket.
void closeUnusedShares(sshClient& ssh, const std::vector<profile>& inUse);
void closeSharedConnections(sshClient& ssh);

}  // namespace corvidel
