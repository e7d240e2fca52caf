// The sign of life of a long hash: while an operation verifies its copies,
// every hashed block touches the operation's progress, so the stall watch
// never takes a hash of a large file for a stalled transfer.
#pragma once

#include "core/context.hpp"

namespace corvidel {

class transferProgress;

// A child of the context whose hashes touch the progress.
context withVerifyTick(const context& ctx, transferProgress& progress);
// Touches that progress; nothing without one.
void verifyTick(const context& ctx);

}  // namespace corvidel
