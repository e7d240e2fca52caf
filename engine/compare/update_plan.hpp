// The shape of an update plan as the page sends it to execute-plan, checked
// before anything runs: an id, a direction, two clean roots, at most 10,000
// items with safe relative names each listed once, every folder created
// before its contents and deleted after them, deletions last, every
// replacement and deletion confirmed exactly once, and SFTP.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel {

inline constexpr std::size_t planMaxItems = 10'000;
inline constexpr std::size_t planMaxNameBytes = 4096;
inline constexpr std::size_t planMaxIdBytes = 128;
// Names longer than this are shown as "an item" in messages.
inline constexpr std::size_t planQuotedNameBytes = 200;

// What execute-plan brings besides the plan.
struct planRequest {
  const std::optional<updatePlan>& plan;
  const std::string& planId;
  const std::vector<std::string>& confirmedReplace;
  const std::vector<std::string>& confirmedDelete;
  const profile& server;
};

// The first failure of the checks, in their order; none when the plan may run.
[[nodiscard]] std::optional<problem> checkPlanRequest(const planRequest& req);

// 1 to 4096 bytes of valid UTF-8; every "/"-separated element one safe name.
bool validPlanName(std::string_view name);
// Not empty, valid UTF-8 without NUL, CR or LF, absolute and clean.
bool validPlanRoot(std::string_view root, bool local);
// The name in double quotes with special characters escaped, or "an item".
std::string quoteName(std::string_view name);

// The names of the plan's items, each a valid snapshot of its kind.
bool validFileSnapshot(const planSnapshot& s);
bool validFolderSnapshot(const planSnapshot& s);

// Every problem of a plan's checks and run has this stage.
inline constexpr std::string_view planStage = "Update files";

}  // namespace corvidel
