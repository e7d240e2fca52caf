// The connection registry. Every server panel of the page belongs to a tab
// with a connection id; per id the engine keeps one open connection: the
// profile it was opened with, the password it signed in with (in memory
// only), and for FTP and FTPS the live control connection. `connect` opens,
// verifies, lists the first folder and registers; `disconnect` forgets and
// closes. Later operations find the tab's connection here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "core/context.hpp"
#include "core/listing.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel {

struct app;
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
struct remoteConns {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<remoteConn>> m;
  // Stops the folder watchers of a connection id; none until watching exists.
  std::function<void(const std::string& connectionId)> stopWatchers;
};

// The entry of a tab, unlocked; none when the tab has no connection.
std::shared_ptr<remoteConn> conn(app& a, const std::string& connectionId);
// Stores the entry, or removes the id when given none; a replaced or
// removed entry's FTP connection is closed once its running operation ends.
void storeConn(app& a, const std::string& connectionId, std::shared_ptr<remoteConn> entry);
bool connectionFull(app& a, const std::string& connectionId);
std::vector<profile> connectedProfiles(app& a);
// The password a connect signs in with: typed, held by the tab for the same
// account, or remembered for the chosen saved server.
result<std::string> connectionSecret(app& a, const std::string& connectionId,
                                     const std::string& typed, const std::optional<site>& chosen,
                                     const profile& p);
// The password held by any open SFTP connection of the same account and key.
std::string heldSFTPPassword(app& a, const profile& p);

// The `connect` and `disconnect` actions.
response connectServer(app& a, const context& ctx, const request& req);
response disconnectConn(app& a, const std::string& connectionId);

// --- What connect needs of other features, plugged in by them -------------

// The FTP and FTPS connect: sign in, list the start folder (falling back to
// the home folder) and follow its links, within 25 seconds.
struct ftpConnected {
  corvidel::listing list;
  bool fellBack = false;
  ftpClientPtr client{nullptr, nullptr};
};
using ftpConnector = result<ftpConnected> (*)(app& a, const context& ctx, const profile& p,
                                              const std::string& password,
                                              const std::string& fingerprint,
                                              const std::optional<std::string>& start);
void setFTPConnector(ftpConnector fn);

// Problems connect shares with the saved-server book.
problem siteStoreProblem(std::string stage = "Saved servers");
problem siteNotFoundProblem();
problem credentialStoreProblem();

// The saved-server book: a server by id, `last` of the book, and a
// remembered password.
enum class lastWrite { unchanged, written, readFailed, writeFailed };
struct savedServerHooks {
  // The server of that id, none when the book has no such server, or the
  // book's problem.
  std::function<result<std::optional<site>>(app& a, const std::string& id)> find;
  // Sets `last` of the book when it differs from the value.
  std::function<lastWrite(app& a, const std::string& last)> setLast;
  // The remembered password of a saved server (from the keyring).
  std::function<fallible<std::string>(app& a, const site& s)> password;
};
void setSavedServerHooks(savedServerHooks hooks);

}  // namespace corvidel
