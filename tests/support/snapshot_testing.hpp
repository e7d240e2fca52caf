// Snapshot rules for tests of the readers: a limit, and refusals whose codes
// say which rule refused.
#pragma once

#include <string>

#include "files/snapshot.hpp"

namespace corvidel::testing {

inline problem refusal(const char* code) { return issue("Test", code, "", ""); }

// NOT_FILE and TOO_LARGE for the reader's own refusals.
inline snapshotRules testRules(std::int64_t limit) {
  snapshotRules r;
  r.stage = "Test";
  r.limit = limit;
  r.notFile = [] { return refusal("NOT_FILE"); };
  r.tooLarge = [] { return refusal("TOO_LARGE"); };
  return r;
}

// The code of a read's refusal, or "none".
inline std::string codeOfRead(const result<std::string>& r) { return r ? "none" : r.failure().code; }

}  // namespace corvidel::testing
