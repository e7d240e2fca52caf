// Lending a tab's FTP connection: every FTP operation of the engine runs on
// the one signed-in control connection of the tab's registry entry. This
// unit checks that the entry belongs to the account the page names, probes
// the connection and signs in again when it dropped; it serves the FTP
// branches of connecting, listing a server folder and making one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/listing.hpp"
#include "core/problem.hpp"
#include "ftp/ftp.hpp"
#include "servers/registry.hpp"

namespace corvidel {

// Connect, the listing and a new folder are each bounded by this.
inline constexpr auto ftpOperationLimit = std::chrono::seconds(25);

// The registry's handle of a client: destroying it closes the control
// connection without QUIT.
ftpClientPtr holdFTPClient(std::unique_ptr<ftpClient> c);

// PASSWORD_REQUIRED: the tab holds no signed-in account of this profile.
problem reconnectNeeded();

// The tab's entry with a signed-in client ready for commands. The caller
// holds the entry's lock.
result<std::shared_ptr<remoteConn>> readyFTP(const serverAccess& s, const context& ctx,
                                             const std::string& connectionId, const profile& p);
// Replaces the entry's control connection by a new sign-in with the held
// password. The caller holds the entry's lock.
[[nodiscard]] std::optional<problem> reconnectFTP(const serverAccess& s, const context& ctx, remoteConn& entry,
                                                  const profile& p);

// Lists a folder (the home folder for "") on the tab's connection; BUSY
// while another operation holds it. The caller holds the registry for reading.
result<listing> listFTP(const serverAccess& s, const context& ctx, const std::string& connectionId,
                        const profile& p, const std::string& path);

// The FTP and FTPS branch of connecting: sign in, list the start folder
// (falling back to the home folder) and follow its links, within 25 seconds.
struct ftpConnected {
  corvidel::listing list;
  bool fellBack = false;
  ftpClientPtr client{nullptr, nullptr};
};
result<ftpConnected> connectFTP(const serverAccess& s, const context& ctx, const profile& p,
                                const std::string& password, const std::string& fingerprint,
                                const std::optional<std::string>& start);

// A new folder on the tab's connection, given the new folder's clean path.
[[nodiscard]] std::optional<problem> mkdirFTP(const serverAccess& s, const context& ctx,
                                              const std::string& connectionId, const profile& p,
                                              const std::string& folder);

}  // namespace corvidel
