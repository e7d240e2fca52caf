// Applying a checked update plan over one SFTP session, item by item in plan
// order. Nothing changes unless every item still matches what the scan saw;
// a replaced file's original is moved aside under a hidden name beside it
// and removed only once the new file was verified, and put back when the
// copy or its check fails; folders are deleted only when empty; a lost
// connection is reported as uncertain rather than guessed; the run stops at
// the first item that is not done. New files that follow each other in the
// plan are copied on the session's lanes, handed out in plan order, each
// with the checks it has on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "compare/comparison.hpp"
#include "core/context.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "ssh/sftp.hpp"
#include "ssh/ssh_client.hpp"
#include "transfer/transfer_progress.hpp"
#include "transfer/upload_sweep.hpp"

namespace corvidel {

// After a stop the session still answers single requests this long, so an
// original moved aside can be put back.
inline constexpr std::chrono::seconds planCancelGrace{10};

// What one side reports of an item, links never followed.
struct planStat {
  std::string kind;  // "file", "folder" or "other"
  std::uint64_t size = 0;
  bool sizeKnown = false;
  std::int64_t modified = 0;  // Unix seconds
  std::uint32_t mode = 0;     // permission bits, 0 to 0o777
  bool operator==(const planStat&) const = default;
};

// One side of a run: this computer through the run's opened root, or the
// server over the session.
class planSide {
 public:
  virtual ~planSide() = default;
  virtual bool remote() const = 0;
  virtual std::string join(const std::string& name) const = 0;
  virtual std::string dir(const std::string& path) const = 0;
  // Whether the item exists, and what it is; an error other than "missing".
  virtual fallible<std::optional<planStat>> lstat(const std::string& path) = 0;
  // The content entry of an item as this side names it: its relative name,
  // its full path and what the look at it saw.
  entry contentEntry(const std::string& name, const planStat& st) const;
  // The SHA-256 of a file, refused (CONTENT_CHANGED) when it no longer is
  // what the entry says.
  virtual result<std::string> hash(const context& ctx, const entry& e) = 0;
  [[nodiscard]] virtual std::optional<problem> mkdir(const std::string& path) = 0;
  [[nodiscard]] virtual std::optional<error> rename(const std::string& from, const std::string& to) = 0;
  // Puts a backup back under the target name, never replacing.
  [[nodiscard]] virtual std::optional<error> restore(const std::string& backup, const std::string& target) = 0;
  // Puts a backup back over whatever holds the target name.
  [[nodiscard]] virtual std::optional<error> restoreOver(const std::string& backup, const std::string& target) = 0;
  [[nodiscard]] virtual std::optional<error> remove(const std::string& path) = 0;
  [[nodiscard]] virtual std::optional<error> removeFolder(const std::string& path) = 0;
};

// Verification of the copies by SHA-256, when the run asks for it.
struct planVerifier {
  // Records one copy: name, local path, server path.
  std::function<void(const context&, const std::string&, const std::string&, const std::string&)> note;
  // Hashes the recorded copies on both sides; their new mismatches and
  // skips are in the counts after the call.
  std::function<std::optional<problem>(const context&, wire&)> check;
  std::function<std::size_t()> mismatches;
  std::function<std::size_t()> skips;
  std::function<std::string()> skipReason;
};

// What a run works with.
struct planDeps {
  sshClient& ssh;
  const contentDigests& digests;
  std::optional<planVerifier> verifier;  // none: copies are not verified afterwards
  // The server folders the engine swept of crash leftovers; none: each
  // upload sweeps its folder.
  uploadSweeps* sweeps = nullptr;
};

// What the plan run answers: its result (once past the pre-check, or when
// items changed) and its problem.
struct planAnswer {
  std::optional<planResult> result;
  std::optional<problem> error;
};

// The run of a checked plan for the profile, under the progress of its
// tracking.
planAnswer executePlan(const planDeps& deps, const context& ctx, transferProgress& progress,
                       const updatePlan& plan, const profile& server, bool verify);

// The first ten names joined by ", ", then " and %d more".
std::string namesList(const std::vector<std::string>& names);
// PLAN_UNCERTAIN for an item the lost connection left unknown.
problem uncertainItem(const std::string& name, const std::string& backup);

}  // namespace corvidel
