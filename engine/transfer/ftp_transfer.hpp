// One file over FTP or FTPS on a signed-in control connection. A download
// is written into a part file beside its destination and published only when
// it is whole; with a resume account it continues an earlier attempt after
// proving the kept bytes still match the server's. An upload never replaces
// anything: it uses STOU, so the server picks a new unique name, and learns
// that name from the server's reply.
#pragma once

#include <functional>
#include <string>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "ftp/ftp.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/transfer.hpp"

namespace corvidel {

class transferProgress;

// The tab's FTP control connection, checked and signed in, for the length
// of one transfer.
using ftpLender = std::function<result<ftpClient*>(const context& ctx)>;

// Downloads the server file into the local folder under its own name,
// resumable when `account` (the profile's signature) is not empty.
copied downloadResumable(ftpClient& c, const context& ctx, const std::string& serverPath,
                         const std::string& localFolder, transferProgress* progress, const std::string& account,
                         bool overwrite);
copied download(ftpClient& c, const context& ctx, const std::string& serverPath, const std::string& localFolder,
                transferProgress* progress, bool overwrite = false);
// Uploads the local file into the server folder as a new file the server
// names; the server path whenever it is known, also with a problem.
copied upload(ftpClient& c, const context& ctx, const std::string& localPath, const std::string& serverFolder,
              transferProgress* progress);

// True for the failures of an FTP download after which its part may be
// kept: the operation's end, and a data or control connection that failed.
bool resumableFTPProblem(const context& ctx, const std::optional<problem>& p);

// A single FTP or FTPS file transfer of the queue: FTP cannot replace a
// server file safely, so an upload never overwrites.
transferAnswer ftpTransfer(const context& ctx, transferProgress& progress, const transferJob& job,
                           const ftpLender& lend, const transferHooks& hooks);

}  // namespace corvidel
