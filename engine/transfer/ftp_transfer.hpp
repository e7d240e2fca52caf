// One file over FTP or FTPS on a signed-in control connection. A download
// is written into a part file beside its destination and published only when
// it is whole; with a resume account it continues an earlier attempt after
// proving the kept bytes still match the server's. An upload never replaces
// anything: it is written under a hidden temporary name and renamed to its
// own name only when that is still free.
#pragma once

#include <cstdint>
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
// An upload written under a hidden temporary name of its server folder.
struct ftpStaged {
  std::string temporary;   // its server path
  std::uint64_t size = 0;  // the bytes sent
};
// Writes the local file under a new temporary name of the server folder
// (".corvidel-", 48 hexadecimal characters, ".part"; looked up free first,
// as is the file's own name there with `ownNameFree`); a size the server
// then shows for it must be the size sent. On a failure the temporary is removed; when the control
// connection went before that, its path is left in `leftover` for
// removeFTPLeftover.
result<ftpStaged> stageFTPUpload(ftpClient& c, const context& ctx, const std::string& localPath,
                                 const std::string& serverFolder, transferProgress* progress, std::string& leftover,
                                 bool ownNameFree);
// Uploads the local file into the server folder under its own name, which
// must be free (DESTINATION_EXISTS): staged, the name looked at once more,
// renamed into place (RNFR, RNTO) and its size checked there. A name taken
// between that last look and RNTO is the one window left: most servers'
// RNTO replaces. The server path once the rename was sent, also with a
// problem; `leftover` as for stageFTPUpload.
copied upload(ftpClient& c, const context& ctx, const std::string& localPath, const std::string& serverFolder,
              transferProgress* progress, std::string& leftover);
// Removes the temporary an upload left when its control connection went,
// over the connection `lend` readies again, even after a stop, and says in
// the problem whether it is gone.
void removeFTPLeftover(const ftpLender& lend, const context& ctx, const std::string& leftover, problem& p);
// DELE of an upload's temporary (only a name of that form); true when it is
// gone, also when it was not there at all.
bool removeFTPTemporary(ftpClient& c, const context& ctx, const std::string& temporary);

// True for the failures of an FTP download after which its part may be
// kept: the operation's end, and a data or control connection that failed.
bool resumableFTPProblem(const context& ctx, const std::optional<problem>& p);

// Removes the crash leftovers of a server folder (transfer/upload_sweep.hpp)
// over the control connection; with `sweeps`, only when the folder is due.
void sweepFTPUploads(ftpClient& c, const context& ctx, const std::string& folder, uploadSweeps* sweeps,
                     const std::string& account);

// A single FTP or FTPS file transfer of the queue: FTP cannot replace a
// server file safely, so an upload never overwrites.
// An upload first sweeps its folder of crash leftovers, when `sweeps` finds
// it due (none: every time).
transferAnswer ftpTransfer(const context& ctx, transferProgress& progress, const transferJob& job,
                           const ftpLender& lend, const transferHooks& hooks, uploadSweeps* sweeps = nullptr);

}  // namespace corvidel
