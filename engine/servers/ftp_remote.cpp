/*
 * Runs FTP work on the control connection that a tab's registry entry owns. Connecting builds a
 * new client and hands it to its caller without touching the registry; listing and folder creation
 * look the entry up by connection id, compare its account with the requested profile and sign in
 * again with the held password when the connection is gone. Listing takes the entry's lock itself,
 * while the sign-in helpers rely on it being held already.
 */
#include "servers/ftp_remote.hpp"

#include <mutex>

#include "core/profile.hpp"
#include "ftp/ftps_trust.hpp"

namespace corvidel {

namespace {

void destroyFTPClient(ftpClient* c) { delete c; }  // closes without QUIT

}  // namespace

problem reconnectNeeded() {
  return issue("Connect", "PASSWORD_REQUIRED", "Reconnect to this server", "Open Saved servers and connect again.");
}

// Giving up the default deleter leaves the client one owner, freed through the plain function that
// the registry's pointer type requires.
ftpClientPtr holdFTPClient(std::unique_ptr<ftpClient> c) { return ftpClientPtr(c.release(), destroyFTPClient); }

result<std::shared_ptr<remoteConn>> readyFTP(const serverAccess& s, const context& ctx,
                                             const std::string& connectionId, const profile& requested) {
  auto [p, bad] = checked(requested);
  if (bad) return *bad;
  auto entry = s.conns.find(connectionId);
  if (!entry || entry->password.empty() || !sameSession(entry->profile, p)) return reconnectNeeded();
  if (entry->client && !entry->client->closed()) {
    ftpReply probe = entry->client->command(ctx, "NOOP");
    // Any reply but 421 proves the connection alive, even an error such as 500. With 421 the
    // server is closing it, so that case and a failed probe both fall through to a new sign-in.
    if (!probe.err && probe.code != 421) return entry;
  }
  if (auto failure = reconnectFTP(s, ctx, *entry, p)) return *failure;
  return entry;
}

std::optional<problem> reconnectFTP(const serverAccess& s, const context& ctx, remoteConn& entry,
                                    const profile& p) {
  // The old connection goes first, so a failure below leaves the entry without a client and the
  // next operation signs in again.
  entry.client.reset();
  // No approval here: a certificate that is neither valid nor pinned needs
  // a connect, where the user can review it.
  auto tls = ftpsTLS(s.data, p, "");
  if (!tls) return tls.failure();
  auto client = openFTP(ctx, p, entry.password, *tls, &s.demo);
  if (!client) return client.failure();
  entry.client = holdFTPClient(std::move(*client));
  return std::nullopt;
}

result<listing> listFTP(const serverAccess& s, const context& ctx, const std::string& connectionId,
                        const profile& requested, const std::string& path) {
  auto [p, bad] = checked(requested);
  if (bad) return *bad;
  // Declared before the lock so that it is released after it: if the tab is disconnected
  // meanwhile, this pointer keeps the entry and its mutex alive until the unlock.
  auto entry = s.conns.find(connectionId);
  if (!entry) return reconnectNeeded();
  // Never wait for a tab's connection while holding the registry: a
  // transfer on it would keep a connect or disconnect waiting.
  std::unique_lock lock(entry->mu, std::try_to_lock);
  if (!lock.owns_lock()) return busyProblem();
  if (!sameSession(entry->profile, p) || entry->password.empty()) return reconnectNeeded();

  context limited = ctx.withTimeout(ftpOperationLimit);
  if (!entry->client) {
    if (auto failure = reconnectFTP(s, limited, *entry, p)) return *failure;
  }
  std::optional<std::string> folder;
  if (!path.empty()) folder = path;
  auto l = entry->client->list(limited, folder);
  // The listing itself shows a dropped connection; one new sign-in repairs it.
  if (!l && l.failure().code == "FTP_CONNECTION" && !limited.done()) {
    // Runs at most once and under the same limit: if the first listing used 20 of the 25 seconds,
    // sign-in and second listing share the remaining 5.
    if (auto failure = reconnectFTP(s, limited, *entry, p)) return *failure;
    l = entry->client->list(limited, folder);
  }
  if (!l) return l.takeFailure();
  if (auto failure = entry->client->followLinks(limited, *l)) return *failure;
  return std::move(*l);
}

result<ftpConnected> connectFTP(const serverAccess& s, const context& ctx, const profile& p,
                                const std::string& password, const std::string& fingerprint,
                                const std::optional<std::string>& start) {
  context limited = ctx.withTimeout(ftpOperationLimit);
  auto tls = ftpsTLS(s.data, p, fingerprint);
  if (!tls) return tls.failure();
  auto client = openFTP(limited, p, password, *tls, &s.demo);
  if (!client) return client.failure();
  // The client is still owned here, so a failed listing or link check closes the new connection on
  // return.
  auto first = (*client)->listStart(limited, start);
  if (!first) return first.takeFailure();
  if (auto failure = (*client)->followLinks(limited, first->list)) return *failure;
  ftpConnected out;
  out.list = std::move(first->list);
  out.fellBack = first->fellBack;
  out.client = holdFTPClient(std::move(*client));
  return out;
}

std::optional<problem> mkdirFTP(const serverAccess& s, const context& ctx, const std::string& connectionId,
                                const profile& p, const std::string& folder) {
  context limited = ctx.withTimeout(ftpOperationLimit);
  auto entry = readyFTP(s, limited, connectionId, p);
  if (!entry) return entry.failure();
  // Sent once and never repeated: had the server made the folder before the connection dropped, a
  // second MKD could be refused because the name is taken.
  ftpReply r = (*entry)->client->command(limited, "MKD " + folder);
  if (!r.err && r.code == 257) return std::nullopt;
  if (!r.err && r.code == 550)
    return issue("Create folder", "FTP_550", "The server refused to create the folder",
                 "Refresh the folder to check whether the name is taken, and confirm you have write permission.");
  problem failure = ftpProblem("Create folder", r.code, r.err);
  if (failure.code == "FTP_CONNECTION") {
    // The server may have made the folder before the connection went; the
    // next operation on the tab signs in again.
    (*entry)->client.reset();
    failure.next = "Refresh the parent folder to check whether the server created it before trying again.";
  }
  return failure;
}

}  // namespace corvidel
