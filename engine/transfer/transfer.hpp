// Transfers and update plans as tracked runs (transfer/tracked_run.hpp): the
// dispatch to the feature that moves the data, the speed limit and the
// verification around it, and the history line of every run. Admission
// belongs to the caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bandwidth.hpp"
#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "ssh/sftp.hpp"
#include "ssh/ssh_client.hpp"
#include "transfer/kept_session.hpp"
#include "transfer/transfer_progress.hpp"
#include "transfer/upload_sweep.hpp"

namespace corvidel {

class ftpClient;
class transferFilter;

// What an update plan's run takes: its steps and the replacements and
// deletions the user confirmed, as the request carried them.
struct planRecord {
  std::optional<updatePlan> body;
  std::vector<std::string> confirmedReplace;
  std::vector<std::string> confirmedDelete;
};

// A copy between servers: the source tab's account and connection (the
// job's own fields name the destination).
struct relayRecord {
  profile sourceServer;  // carries the account's password when it signs in with one
  std::string sourceConnectionId;

  relayRecord() = default;
  relayRecord(profile server, std::string connectionId)
      : sourceServer(std::move(server)), sourceConnectionId(std::move(connectionId)) {}
  relayRecord(const relayRecord&) = default;
  relayRecord& operator=(const relayRecord&) = default;
  ~relayRecord();
};

// One tracked operation: a single-file or folder transfer, a copy between
// servers, or an update plan.
struct transferJob {
  std::string transferId;
  std::string direction;  // "upload", "download" or "relay"
  std::string source;     // the item to copy
  // What the history names as the source when it is not `source` itself (a
  // private copy of a watched file uploads under the watched file's path).
  std::string shownSource;
  std::string path;       // the destination folder
  std::string kind;       // "", "file" or "folder"
  std::string connectionId;  // the page tab whose connection an FTP transfer uses
  bool overwrite = false;
  bool merge = false;   // a folder may go into an existing folder
  bool resume = false;  // a folder continues a copy that stopped: present files are kept
  bool verify = false;
  std::optional<planRecord> plan;    // an update plan
  std::optional<relayRecord> relay;  // a copy between servers
  bool noFilters = false;  // the stored transfer filters are not applied
  std::vector<std::string> jobExclude;  // the request's own skip patterns
  std::vector<std::string> jobInclude;  // ... and pick patterns
  // The operation's filter, made from the above by the folder transfer.
  std::shared_ptr<transferFilter> filter;
  profile server;         // carries the account's password when it signs in with one
  // An SFTP single-file transfer runs on this session instead of opening
  // its own (the uploads of one watch cycle share one).
  std::shared_ptr<keptSession> session;

  transferJob() = default;
  transferJob(const transferJob&) = default;
  transferJob& operator=(const transferJob&) = default;
  ~transferJob();
};

// What a tracked operation answers.
struct transferAnswer {
  std::optional<problem> error;
  std::string destination;
  std::optional<progressSnapshot> progress;
  std::optional<verifyResult> verify;  // the verification's result, once verification ran
  std::optional<excludedSummary> excluded;  // what a folder's filters left out
  std::optional<corvidel::planResult> planResult;  // an update plan's items
};

// What the tracking needs of features built around it, filled at start. A
// missing one does nothing, or answers that its kind of work is unavailable.
struct transferHooks {
  using runner = std::function<transferAnswer(const context&, const transferJob&, transferProgress&)>;
  runner ftp;     // FTP and FTPS single-file transfers
  runner folder;  // folder transfers
  runner relay;   // copies between servers, once admitted
  runner plan;    // update plans
  // The speed limit's scope for one operation; none: no limit.
  std::function<std::shared_ptr<bandwidthScope>(transferProgress&)> bandwidth;
  // Verification by SHA-256: a verifier put into the context, the copies it
  // records, their check over the session, and the result in the answer.
  std::function<context(const context&, transferProgress&)> attachVerifier;
  std::function<void(const context&, const std::string& name, const std::string& localCopy,
                     const std::string& serverCopy)>
      noteCopied;
  std::function<std::optional<problem>(const context&, wire&)> verifyCopied;
  // ... and over an FTP control connection, which hashes on the server.
  std::function<std::optional<problem>(const context&, ftpClient&, transferProgress&)> verifyCopiedFTP;
  std::function<void(const context&, transferAnswer&)> applyVerifier;
  // One line of the transfer history per operation run.
  std::function<void(const transferProgress&, std::chrono::system_clock::time_point started,
                     const transferJob&, const transferAnswer&)>
      record;
};

// The running operations, their limits and the features they dispatch to.
struct transferTracking {
  activeTransfers running;
  transferLimits limits;  // tests shorten them
  transferHooks hooks;
  // The server folders this engine swept of crash leftovers.
  uploadSweeps sweeps;
  // The free space a copy between servers measures here; none: the file
  // system's own. Tests replace it.
  std::function<fallible<std::uint64_t>(const std::string& folder)> relayFreeSpace;
};

// INVALID_TRANSFER for a job that names no file, folder or direction.
[[nodiscard]] std::optional<problem> checkTransfer(const transferJob& job);
// INVALID_PROTOCOL: a kind of transfer this version does not run.
problem unavailableTransfer(std::string stage, std::string title);

// Runs one admitted transfer or update plan from start to answer.
transferAnswer trackTransfer(transferTracking& t, sshClient& ssh, const context& ctx, const transferJob& job);

}  // namespace corvidel
