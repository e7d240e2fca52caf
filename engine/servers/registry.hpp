// The connection registry. Every server panel of the page belongs to a tab
// with a connection id; per id the engine keeps one open connection: the
// profile it was opened with, the password it signed in with (in memory
// only), and for FTP and FTPS the live control connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "ftp/demo_server.hpp"
#include "ssh/ssh_client.hpp"
#include "system/keychain.hpp"

namespace corvidel {

class ftpClient;  // the FTP unit's control connection

// An FTP client is destroyed by the deleter its unit supplies, which closes
// the control connection without QUIT.
using ftpClientPtr = std::unique_ptr<ftpClient, void (*)(ftpClient*)>;

// At most this many open connections.
inline constexpr std::size_t connectionLimit = 10;
// Longest password handed to OpenSSH: its password helper reads at most
// 1,023 bytes of an answer.
inline constexpr std::size_t sftpLongestPassword = 1023;

// One registry entry.
struct remoteConn {
  // Held by whoever uses the FTP control connection, for the whole operation.
  std::mutex mu;
  corvidel::profile profile;  // checked; its password is always empty
  std::string password;       // wiped when the entry goes
  ftpClientPtr client{nullptr, nullptr};  // FTP and FTPS only

  remoteConn() = default;
  remoteConn(const remoteConn&) = delete;
  remoteConn& operator=(const remoteConn&) = delete;
  ~remoteConn();
};

// The registry: `mu` guards the map only and is never held while a
// connection is used, opened or closed.
class remoteConns {
 public:
  // The entry of a tab, unlocked; none when the tab has no connection.
  std::shared_ptr<remoteConn> find(const std::string& connectionId);
  // Stores the entry, or removes the id when given none; a replaced or
  // removed entry's FTP connection is closed once its running operation ends.
  void store(const std::string& connectionId, std::shared_ptr<remoteConn> entry);
  // True when the id has no entry and the registry holds the most it may.
  bool full(const std::string& connectionId);
  std::vector<profile> profiles();
  // The password held by any open SFTP connection of the same account and key.
  std::string heldSFTPPassword(const profile& p);

  // Stops the folder watchers of a connection id; none until watching exists.
  std::function<void(const std::string& connectionId)> stopWatchers;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<remoteConn>> entries_;
};

// What the server subsystem works with: the data folder (the saved-server
// book, FTPS pins), the registry, the SSH client, the demo server and the
// vault of remembered passwords. The records belong to the engine's state.
struct serverAccess {
  const std::string& data;
  remoteConns& conns;
  sshClient& ssh;
  demoServer& demo;
  const secretVault& vault;
};

// The profile for a session: an SFTP profile without a password takes the
// one an open connection of the same account holds.
profile withHeldPassword(remoteConns& conns, profile p);

}  // namespace corvidel
