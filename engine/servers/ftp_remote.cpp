#include "servers/ftp_remote.hpp"

#include <mutex>
#include <shared_mutex>

#include "api/app.hpp"
#include "ftp/demo_server.hpp"
#include "api/dispatcher.hpp"
#include "ftp/ftps_trust.hpp"
#include "ssh/host_keys.hpp"
#include "core/profile.hpp"
#include "servers/server_folders.hpp"

namespace corvidel {

namespace {

void destroyFTPClient(ftpClient* c) { delete c; }  // closes without QUIT

problem reconnectNeeded() {
  return issue("Connect", "PASSWORD_REQUIRED", "Reconnect to this server", "Open Saved servers and connect again.");
}

}  // namespace

ftpClientPtr holdFTPClient(std::unique_ptr<ftpClient> c) { return ftpClientPtr(c.release(), destroyFTPClient); }

result<std::shared_ptr<remoteConn>> readyFTP(app& a, const context& ctx, const std::string& connectionId,
                                             const profile& requested) {
  auto [p, bad] = checked(requested);
  if (bad) return *bad;
  auto entry = conn(a, connectionId);
  if (!entry || entry->password.empty() || !sameSession(entry->profile, p)) return reconnectNeeded();
  if (entry->client && !entry->client->closed()) {
    ftpReply probe = entry->client->command(ctx, "NOOP");
    if (!probe.err && probe.code != 421) return entry;
  }
  if (auto failure = reconnectFTP(a, ctx, *entry, p)) return *failure;
  return entry;
}

std::optional<problem> reconnectFTP(app& a, const context& ctx, remoteConn& entry, const profile& p) {
  entry.client.reset();
  // No approval here: a certificate that is neither valid nor pinned needs
  // a connect, where the user can review it.
  auto tls = ftpsTLS(a, p, "");
  if (!tls) return tls.failure();
  auto client = openFTP(ctx, p, entry.password, *tls);
  if (!client) return client.failure();
  entry.client = holdFTPClient(std::move(*client));
  return std::nullopt;
}

response ftpRemote(app& a, const context& ctx, request& req) {
  auto [p, bad] = checked(req.profile);
  if (bad) return failed(*bad);
  std::shared_lock registry(a.connection);
  auto entry = conn(a, req.connectionId);
  if (!entry) return failed(reconnectNeeded());
  // Never wait for a tab's connection while holding the registry: a
  // transfer on it would keep a connect or disconnect waiting.
  std::unique_lock lock(entry->mu, std::try_to_lock);
  if (!lock.owns_lock()) return failed(busyProblem());
  if (!sameSession(entry->profile, p) || entry->password.empty()) return failed(reconnectNeeded());

  context limited = ctx.withTimeout(ftpOperationLimit);
  if (!entry->client) {
    if (auto failure = reconnectFTP(a, limited, *entry, p)) return failed(*failure);
  }
  std::optional<std::string> folder;
  if (!req.path.empty()) folder = req.path;
  auto l = entry->client->list(limited, folder);
  // The listing itself shows a dropped connection; one new sign-in repairs it.
  if (!l && l.failure().code == "FTP_CONNECTION" && !limited.done()) {
    if (auto failure = reconnectFTP(a, limited, *entry, p)) return failed(*failure);
    l = entry->client->list(limited, folder);
  }
  if (!l) return failed(l.takeFailure());
  if (auto failure = entry->client->followLinks(limited, *l)) return failed(*failure);
  response out;
  out.list = std::move(*l);
  return out;
}

result<ftpConnected> connectFTP(app& a, const context& ctx, const profile& p, const std::string& password,
                                const std::string& fingerprint, const std::optional<std::string>& start) {
  context limited = ctx.withTimeout(ftpOperationLimit);
  auto tls = ftpsTLS(a, p, fingerprint);
  if (!tls) return tls.failure();
  auto client = openFTP(limited, p, password, *tls);
  if (!client) return client.failure();
  auto first = (*client)->listStart(limited, start);
  if (!first) return first.takeFailure();
  if (auto failure = (*client)->followLinks(limited, first->list)) return *failure;
  ftpConnected out;
  out.list = std::move(first->list);
  out.fellBack = first->fellBack;
  out.client = holdFTPClient(std::move(*client));
  return out;
}

std::optional<problem> mkdirFTP(app& a, const context& ctx, const request& req, const std::string& folder) {
  context limited = ctx.withTimeout(ftpOperationLimit);
  auto entry = readyFTP(a, limited, req.connectionId, req.profile);
  if (!entry) return entry.failure();
  ftpReply r = (*entry)->client->command(limited, "MKD " + folder);
  if (!r.err && r.code == 257) return std::nullopt;
  if (!r.err && r.code == 550)
    return issue("Create folder", "FTP_550", "The server refused to create the folder",
                 "Refresh the folder to check whether the name is taken, and confirm you have write permission.");
  problem p = ftpProblem("Create folder", r.code, r.err);
  if (p.code == "FTP_CONNECTION") {
    // The server may have made the folder before the connection went; the
    // next operation on the tab signs in again.
    (*entry)->client.reset();
    p.next = "Refresh the parent folder to check whether the server created it before trying again.";
  }
  return p;
}

void startFTP(app& a) {
  setFTPRemoteHandler(ftpRemote);
  setFTPConnector(connectFTP);
  setFTPMkdir(mkdirFTP);
  setFTPSPinHooks(
      [](app& a, const std::vector<std::string>& names) { return listFTPSPins(a.data, names); },
      [](app& a, const profile& p) -> result<std::string> { return ftpsPinPath(a, p); });
  const std::string data = a.data;
  setDemoLoginSource([data] { return readDemoLogin(data); });
}

}  // namespace corvidel
