/*
 * Claims and releases the exclusive mode under one mutex, so no other caller can change the state
 * between the test and the claim.
 */
#include "work_gate.hpp"

#include <cstdio>
#include <cstdlib>

namespace corvidel {

bool workGate::TryLock() {
  std::lock_guard lock(mu);
  if (exclusive || transfers > 0) return false;
  exclusive = true;
  return true;
}

void workGate::Unlock() {
  std::lock_guard lock(mu);
  // An unpaired release ends the process.
  if (!exclusive) {
    std::fputs("workGate: Unlock without Lock\n", stderr);
    std::abort();
  }
  exclusive = false;
}

bool workGate::exclusiveHeld() const {
  std::lock_guard lock(mu);
  return exclusive;
}

int workGate::runningTransfers() const {
  std::lock_guard lock(mu);
  return transfers;
}

}  // namespace corvidel
