#include "transfer/upload_sweep.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include "core/profile.hpp"
#include "ssh/sftp_listing.hpp"
#include "transfer/file_transfer.hpp"

namespace corvidel {

namespace {

constexpr std::int64_t leftoverSeconds = std::chrono::seconds(uploadLeftoverAge).count();

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

std::string sweepAccount(const profile& p) { return signature(checked(p).value); }

bool uploadTempListed(const entry& e) { return uploadTempName(e.name) && e.kind == "file" && !e.linkItem && !e.link; }

bool staleUploadTemp(const entry& e, std::int64_t now) {
  return uploadTempListed(e) && e.modified > 0 && now - e.modified > leftoverSeconds;
}

bool uploadSweeps::due(const std::string& account, const std::string& folder, std::int64_t now) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(account, folder);
  auto it = again_.find(key);
  if (it != again_.end() && now < it->second) return false;
  if (it == again_.end() && again_.size() >= uploadSweepMemory) again_.clear();
  again_[std::move(key)] = std::numeric_limits<std::int64_t>::max();
  return true;
}

void uploadSweeps::keptYoung(const std::string& account, const std::string& folder, std::int64_t modified) {
  std::lock_guard lock(mu_);
  auto [it, added] = again_.try_emplace(std::make_pair(account, folder), std::numeric_limits<std::int64_t>::max());
  it->second = std::min(it->second, modified + leftoverSeconds + 1);
}

void sweepSFTPUploads(wire& w, const std::string& folder, uploadSweeps* sweeps, const std::string& account) {
  const std::int64_t now = unixNow();
  if (sweeps && !sweeps->due(account, folder, now)) return;
  auto listed = listFolder(w, folder);
  if (!listed) {
    // A listing cut short leaves its replies in flight for the upload to read.
    (void)w.settle();
    return;
  }
  for (const entry& e : listed->entries) {
    if (!uploadTempListed(e)) continue;
    if (!staleUploadTemp(e, now)) {
      // One without a time is never old enough: it is not waited for.
      if (sweeps && e.modified > 0) sweeps->keptYoung(account, folder, e.modified);
      continue;
    }
    // Looked at once more right before: only a regular file that old goes.
    (void)removeUploadTemp(w, e.path, now - leftoverSeconds);
  }
}

}  // namespace corvidel
