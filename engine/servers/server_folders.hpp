// The server panel's folder actions: listing an SFTP folder (the browse
// group's `remote`) and making a new server folder (`mkdir-remote`, SFTP
// here, FTP and FTPS through the FTP unit).
#pragma once

#include <optional>

#include "api/api.hpp"
#include "core/context.hpp"
#include "core/problem.hpp"

namespace corvidel {

struct app;

response remoteSFTP(app& a, const context& ctx, request& req);
std::optional<problem> mkdirRemote(app& a, const context& ctx, const request& req);

// The FTP branch of a new server folder, given the new folder's path.
using ftpMkdir = std::optional<problem> (*)(app& a, const context& ctx, const request& req,
                                            const std::string& folder);
void setFTPMkdir(ftpMkdir fn);

}  // namespace corvidel
