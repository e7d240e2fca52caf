// Lending a tab's FTP connection: every FTP operation of the engine runs on
// the one signed-in control connection of the tab's registry entry. This
// unit checks that the entry belongs to the account the page names, probes
// the connection and signs in again when it dropped; it serves the FTP
// branches of `connect`, `remote` and `mkdir-remote`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/api.hpp"
#include "servers/connections.hpp"
#include "core/context.hpp"
#include "ftp/ftp.hpp"
#include "core/problem.hpp"

namespace corvidel {

struct app;

// Connect, the `remote` listing and a new folder are each bounded by this.
inline constexpr auto ftpOperationLimit = std::chrono::seconds(25);

// The registry's handle of a client: destroying it closes the control
// connection without QUIT.
ftpClientPtr holdFTPClient(std::unique_ptr<ftpClient> c);

// The tab's entry with a signed-in client ready for commands. The caller
// holds the entry's lock.
result<std::shared_ptr<remoteConn>> readyFTP(app& a, const context& ctx, const std::string& connectionId,
                                             const profile& p);
// Replaces the entry's control connection by a new sign-in with the held
// password. The caller holds the entry's lock.
std::optional<problem> reconnectFTP(app& a, const context& ctx, remoteConn& entry, const profile& p);

// The `remote` action for FTP and FTPS.
response ftpRemote(app& a, const context& ctx, request& req);

// The FTP and FTPS branch of `connect`: sign in, list the start folder and
// follow its links.
result<ftpConnected> connectFTP(app& a, const context& ctx, const profile& p, const std::string& password,
                                const std::string& fingerprint, const std::optional<std::string>& start);

// The FTP branch of `mkdir-remote`, given the new folder's clean path.
std::optional<problem> mkdirFTP(app& a, const context& ctx, const request& req, const std::string& folder);

// Plugs the FTP feature into the dispatcher, the registry and the trust screen.
void startFTP(app& a);

}  // namespace corvidel
