// A copy or duplicate as a tracked run: registered under the page's transfer
// id like a transfer, with the 24-hour limit, the stall watch and
// `cancel-transfer`, and the stop, stall and limit told in a copy's words.
// Copies write no history line.
#pragma once

#include <functional>
#include <string>

#include "core/context.hpp"
#include "transfer/local_copy.hpp"
#include "transfer/transfer.hpp"

namespace corvidel {

using copyBody = std::function<copyOutcome(const context& op, transferProgress& progress)>;

// Runs the body under `stage`; a failure gets `noRetry` and keeps the
// result of what was finished.
copyOutcome trackCopy(transferTracking& tracking, const context& ctx, const std::string& transferId,
                      const std::string& stage, const copyBody& body);

}  // namespace corvidel
