// Copies of one server file within its server ("Duplicate" and "Copy to…"):
// over SFTP the server copies the file itself when it offers copy-data and
// hard links; otherwise, and over FTP and FTPS, the file comes down into a
// private temporary folder here and goes up again under the free name.
// Nothing is ever replaced, and a copy keeps its source's permissions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "ftp/ftp.hpp"
#include "ssh/sftp.hpp"
#include "ssh/ssh_client.hpp"
#include "transfer/ftp_transfer.hpp"
#include "transfer/local_copy.hpp"

namespace corvidel {

class transferProgress;

struct duplicateRequest {
  std::string path;         // the server folder holding the file
  std::string name;         // the file's name
  std::string kind;         // must be "file"
  std::string destination;  // the server folder to copy into; empty: `path`
  std::string onConflict;
  std::string copyNaming;
  profile server;  // with the account's held password
};

// The new file on the server, and whether the server made it itself.
struct createdCopy {
  std::string path;
  bool server = false;
  std::optional<problem> fault;  // possibly a warning
};

// The whole duplicate: checks, then SFTP over a session of its own, or FTP
// over the tab's connection that `lend` readies.
copyOutcome duplicateRemote(const context& ctx, transferProgress& progress, const duplicateRequest& req,
                            sshClient& ssh, const ftpLender& lend);

createdCopy duplicateSFTP(const context& ctx, wire& w, const std::string& source, const std::string& folder,
                          const std::vector<std::string>& candidates, transferProgress& progress);

struct serverCopy {
  bool taken = false;     // the target name appeared meanwhile
  bool used = false;      // the server made the copy (or failed making it)
  std::optional<problem> fault;
};
serverCopy copySFTPOnServer(wire& w, const std::string& source, const attributes& attrs, const std::string& folder,
                            const std::string& target, transferProgress& progress);

struct hereCopy {
  bool taken = false;
  std::optional<problem> fault;
};
hereCopy copySFTPThroughHere(const context& ctx, wire& w, const std::string& source, const attributes& attrs,
                             const std::string& folder, const std::string& name, transferProgress& progress);

// FSETSTAT of the permissions and, when `modified` is above 0, access time
// now and that modification time.
[[nodiscard]] std::optional<error> setSFTPModeAndTime(wire& w, std::string_view handle, std::uint32_t mode,
                                                      std::int64_t modified);

// Every byte moves twice: the total is twice the size, and the parts'
// own totals are ignored.
void progressBothWays(transferProgress& progress, std::uint64_t size);

// Downloads the source here and uploads it under the first free candidate;
// `leftover` as for an FTP upload.
createdCopy duplicateFTP(const context& ctx, ftpClient& c, const std::string& folder,
                         const std::vector<std::string>& candidates, transferProgress& progress,
                         const std::string& sourcePath, std::string& leftover);

}  // namespace corvidel
