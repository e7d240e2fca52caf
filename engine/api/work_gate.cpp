/*
 * Keeps counts under one mutex that decide at once whether an exclusive action or another transfer
 * may start; nothing is queued here. tryTransfer works out its keys from the request before it
 * locks, runs its checks, counts the transfer in and hands back a closure that takes the same
 * counts out again. tryLock and unlock bracket the exclusive mode, which needs every transfer to
 * be over. Extra sessions are counted apart and look at neither.
 */
#include "api/work_gate.hpp"

#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/ascii.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

namespace {

problem busy(std::string title) {
  return issue("Wait", "BUSY", std::move(title),
               "The transfer waits in the queue and starts when a running transfer finishes.");
}

// Lower case by Unicode rules, as the folders of a case-insensitive system
// compare names.
std::string lowered(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

// The NUL bytes keep the fields apart: host "ab" with user "c" and host "a" with user "bc" give
// different scopes. Neither port nor protocol is added, so an FTP and an SFTP upload to one host
// and user can overlap.
std::string uploadScope(const profile& p) {
  std::string scope = "remote";
  scope += '\0';
  scope += lowered(normalHost(p.host));
  scope += '\0';
  scope += trimSpace(p.user);
  return scope;
}

// A release that acts once, whatever calls it and how often.
releaseFn once(std::function<void()> fn) {
  // std::function copies its target, and a once_flag cannot be copied; the shared pointer gives
  // all copies of the release the same flag.
  auto flag = std::make_shared<std::once_flag>();
  return [flag, fn = std::move(fn)] { std::call_once(*flag, fn); };
}

void decrement(std::map<std::string, int>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return;
  if (--it->second < 1) m.erase(it);
}

}  // namespace

bool destinationKey::overlaps(const destinationKey& other) const {
  if (scope != other.scope) return false;
  // Only the shorter path can contain the other. The separator is added before comparing, so
  // "/www/a" contains "/www/a/b" but not "/www/ab"; the root "/" already ends in one.
  const std::string& a = path.size() <= other.path.size() ? path : other.path;
  const std::string& b = path.size() <= other.path.size() ? other.path : path;
  if (a == b) return true;
  std::string prefix = a;
  if (prefix.empty() || prefix.back() != sep) prefix += sep;
  return b.compare(0, prefix.size(), prefix) == 0;
}

bool workGate::tryLock() {
  std::lock_guard lock(mu_);
  if (exclusive_ || transfers_ > 0) return false;
  exclusive_ = true;
  return true;
}

void workGate::unlock() {
  std::lock_guard lock(mu_);
  if (!exclusive_) {
    std::fputs("workGate: unlock without tryLock\n", stderr);
    std::abort();
  }
  exclusive_ = false;
}

result<releaseFn> workGate::tryTransfer(const request& req) {
  const bool isSftp = isSFTP(req.profile);
  const std::string key = isSftp ? serverKey(req.profile) : req.connectionId;
  const std::optional<destinationKey> dest = transferDestination(req);

  std::lock_guard lock(mu_);
  if (exclusive_) return busyProblem();
  if (transfers_ >= gateMaxTransfers)
    return busy("Corvidel already runs " + std::to_string(gateMaxTransfers) + " transfers");
  auto& counts = isSftp ? sftp_ : ftp_;
  auto it = counts.find(key);
  const int running = it == counts.end() ? 0 : it->second;
  if (isSftp && running >= gateMaxPerSFTPServer)
    return busy("Corvidel already runs " + std::to_string(gateMaxPerSFTPServer) +
                " transfers on this server");
  if (!isSftp && running >= gateMaxPerFTPConnection)
    return busy("Another transfer is using this FTP connection");
  if (dest) {
    // A lookup by key would find equal paths only, so the running writers are walked to catch a
    // parent or child folder too.
    for (const auto& [other, count] : destinations_)
      if (count > 0 && dest->overlaps(other))
        return busy("Another transfer is writing to this destination");
  }
  // Counted only after the last check has passed, so a refusal leaves nothing to undo.
  ++transfers_;
  ++counts[key];
  if (dest) ++destinations_[*dest];
  // The closure holds a plain pointer to the gate, which must outlive the releases it hands out.
  return once([this, isSftp, key, dest] { release(isSftp, key, dest); });
}

void workGate::release(bool isSftp, const std::string& key,
                       const std::optional<destinationKey>& dest) {
  std::lock_guard lock(mu_);
  --transfers_;
  decrement(isSftp ? sftp_ : ftp_, key);
  if (dest) {
    auto it = destinations_.find(*dest);
    if (it != destinations_.end() && --it->second < 1) destinations_.erase(it);
  }
}

std::optional<releaseFn> workGate::tryExtraSession(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = extra_.find(key);
  if (it != extra_.end() && it->second >= gateMaxExtraSessions) return std::nullopt;
  ++extra_[key];
  return once([this, key] {
    std::lock_guard inner(mu_);
    decrement(extra_, key);
  });
}

bool workGate::exclusiveHeld() const {
  std::lock_guard lock(mu_);
  return exclusive_;
}

int workGate::runningTransfers() const {
  std::lock_guard lock(mu_);
  return transfers_;
}

std::string serverKey(const profile& p) {
  auto c = checked(p);
  return signature(c.fault ? p : c.value);
}

std::optional<destinationKey> transferDestination(const request& req) {
  if (req.path.empty()) return std::nullopt;
  if (req.direction == "upload") {
    std::string name = baseName(req.source);
    if (name.empty() || name == ".") return std::nullopt;
    return destinationKey{uploadScope(req.profile), cleanPath(req.path + "/" + name), '/'};
  }
  if (req.direction == "download") {
    std::string name = baseName(req.source);
    if (name.empty() || name == ".") return std::nullopt;
    // Lower case makes "A.txt" and "a.txt" one local destination, so the second transfer is
    // refused while the first runs, even on a disk that tells them apart.
    return destinationKey{"local", lowered(cleanPath(req.path + "/" + name)), '/'};
  }
  return std::nullopt;
}

}  // namespace corvidel
