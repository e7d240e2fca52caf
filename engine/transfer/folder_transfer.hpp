// A queue job of kind "folder": a whole folder from this computer to a
// server or back, over SFTP or over FTP and FTPS. The request is checked,
// the destination named, the source planned, the destination folder and its
// subfolders made, every file copied with the protocol's single-file
// copiers, an earlier stopped copy optionally resumed, and the copies
// verified when the job asks for it.
#pragma once

#include <functional>
#include <string>

#include "core/context.hpp"
#include "ftp/ftp.hpp"
#include "ssh/ssh_client.hpp"
#include "transfer/ftp_transfer.hpp"
#include "transfer/parallel_tree.hpp"
#include "transfer/transfer.hpp"

namespace corvidel {

// What a folder transfer needs of the engine around it.
struct folderRoutes {
  sshClient& ssh;
  const transferHooks& hooks;  // the copies noted, and their verification
  // One more SFTP session for the job's account from the work gate.
  extraReservation reserveExtra;
  // The job's tab's FTP control connection, checked and signed in; it stays
  // the transfer's until the transfer ends.
  ftpLender lendFTP;
  // The server folders the engine swept of crash leftovers; none: a folder
  // merged into is swept every time.
  uploadSweeps* sweeps = nullptr;
};

transferAnswer transferFolder(const folderRoutes& routes, const context& ctx, const transferJob& job,
                              transferProgress& progress);

}  // namespace corvidel
