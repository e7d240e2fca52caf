// The server panel's folders: listing a server folder and making a new one
// (SFTP here, FTP and FTPS on the tab's lent connection).
#pragma once

#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/listing.hpp"
#include "core/problem.hpp"
#include "servers/registry.hpp"

namespace corvidel {

// Lists a server folder with its links resolved: "" for the home folder
// (a tab sends it until its folder is known), otherwise an absolute path.
// A relative path or one holding NUL is refused before anything is sent.
// SFTP runs on a session of the account, FTP and FTPS on the tab's lent
// connection (the caller holds the registry for reading).
result<listing> listServerFolder(const serverAccess& s, const context& ctx, const std::string& connectionId,
                                 const profile& p, const std::string& path);

// Makes the folder `name` in the server folder `path` of the tab's account.
[[nodiscard]] std::optional<problem> makeServerFolder(const serverAccess& s, const context& ctx,
                                                      const std::string& connectionId, const profile& p,
                                                      const std::string& path, const std::string& name);

}  // namespace corvidel
