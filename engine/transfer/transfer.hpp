// The `transfer` action and the tracking of every long operation: admission
// through the work gate's slots, the progress record registered under the
// transfer id, the 24-hour limit and the stall watch, the dispatch to the
// feature that moves the data, and the rewording of stop, stall and time
// limit. Also `transfer-progress` and `cancel-transfer`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/api.hpp"
#include "core/bandwidth.hpp"
#include "core/context.hpp"
#include "core/problem.hpp"
#include "ssh/sftp.hpp"

namespace corvidel {

struct app;
class transferProgress;

// What the tracking needs of features built around it. Each is filled once
// at start, before serving, and read without a lock afterwards; a missing
// one does nothing, or answers that its kind of work is unavailable.
struct transferHooks {
  using runner = std::function<response(app&, const context&, const request&, transferProgress&)>;
  runner ftp;     // FTP and FTPS single-file transfers
  runner folder;  // folder transfers
  runner relay;   // copies between servers, once admitted
  runner plan;    // update plans (`execute-plan`)
  // Admits and runs a copy between servers (direction "relay").
  std::function<response(app&, const context&, const request&)> startRelay;
  // The speed limit's scope for one operation; none: no limit.
  std::function<std::shared_ptr<bandwidthScope>(app&, transferProgress&)> bandwidth;
  // Verification by SHA-256: a verifier put into the context, the copies it
  // records, their check over the session, and the result in the answer.
  std::function<context(const context&, transferProgress&)> attachVerifier;
  std::function<void(const context&, const std::string& name, const std::string& localCopy,
                     const std::string& serverCopy)>
      noteCopied;
  std::function<std::optional<problem>(const context&, wire&)> verifyCopied;
  std::function<void(const context&, response&)> applyVerifier;
  // One line of the transfer history per operation run.
  std::function<void(app&, const transferProgress&, std::chrono::system_clock::time_point started,
                     const request&, const response&)>
      record;
};
transferHooks& transferFeatureHooks();

// The `transfer` action: checks, admission, and the tracked run.
response startTransfer(app& a, const context& ctx, const request& req);
// Runs one admitted transfer, relay or update plan from start to answer.
response trackTransfer(app& a, const context& ctx, const request& req);
// `cancel-transfer`: stops the running operation with that id.
response cancelTransfer(app& a, const std::string& transferId);
// `transfer-progress`: the snapshot of the running operation, or nothing.
response transferProgressRequest(app& a, const std::string& transferId);

}  // namespace corvidel
