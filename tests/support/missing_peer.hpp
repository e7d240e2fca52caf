// What a test does when this machine lacks something it needs: root, sshd,
// an FTP server program, a second file system. On a developer's machine the
// test skips; under CI=true it fails, since there a missing peer is a broken
// set-up, and skipped tests would let it pass as green.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace corvidel::testing {

// True when the run is CI's (CI=true), where every peer must be present.
inline bool peersRequired() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace corvidel::testing

// Ends the current test (or its SetUp) because `why` is missing: skipped, or
// failed under CI=true.
#define CORVIDEL_PEER_MISSING(why)                                                      \
  do {                                                                                  \
    if (::corvidel::testing::peersRequired()) {                                         \
      GTEST_FAIL() << (why) << " (CI=true: a missing peer is a failure, not a skip)";   \
    }                                                                                   \
    GTEST_SKIP() << (why);                                                              \
  } while (false)
