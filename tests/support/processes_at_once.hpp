// Pieces of a test run in processes of their own at the same moment, as two
// engines that meet on one data folder would: each forked child waits at a
// gate until all have been made, then all go together. Nothing the children
// share but the disk; a child's failure is its exit status, since its
// expectations would never reach this process's report.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace corvidel::testing {

// Runs each piece in a child of its own; the children's exit statuses in the
// order of the pieces: 0 when the piece answered true, 1 when it answered
// false, -1 when it did not end within `limit` (it is then killed).
std::vector<int> runAtOnce(const std::vector<std::function<bool()>>& pieces,
                           std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace corvidel::testing
