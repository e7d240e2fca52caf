/*
 * Keeps the open connections by tab id behind one mutex. Entries are handed out as shared
 * pointers, so one removed from the map lives on until its last user lets go.
 */
#include "servers/registry.hpp"

#include "core/profile.hpp"
#include "core/wipe.hpp"

namespace corvidel {

remoteConn::~remoteConn() { wipe(password); }

std::shared_ptr<remoteConn> remoteConns::find(const std::string& connectionId) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(connectionId);
  return it == entries_.end() ? nullptr : it->second;
}

// The caller must not hold the old entry's lock, because closing its client takes that lock.
// Storing the same entry again stops no watchers and closes nothing.
void remoteConns::store(const std::string& connectionId, std::shared_ptr<remoteConn> entry) {
  std::shared_ptr<remoteConn> old;
  std::function<void(const std::string&)> stop;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(connectionId);
    if (it != entries_.end()) old = it->second;
    if (entry) entries_[connectionId] = entry;
    else if (it != entries_.end()) entries_.erase(it);
    // Copied under the lock and called after it, so the callback may use the registry itself.
    stop = stopWatchers;
  }
  if (entry != old && stop) stop(connectionId);
  if (old && old != entry) {
    // Waits for an operation still running on the old connection.
    std::lock_guard lock(old->mu);
    old->client.reset();
  }
}

bool remoteConns::full(const std::string& connectionId) {
  std::lock_guard lock(mu_);
  // With ten entries, a new id is refused but a connected tab may still reconnect.
  return !entries_.count(connectionId) && entries_.size() >= connectionLimit;
}

std::vector<profile> remoteConns::profiles() {
  std::lock_guard lock(mu_);
  std::vector<profile> out;
  for (const auto& [id, c] : entries_) out.push_back(c->profile);
  return out;
}

std::string remoteConns::heldSFTPPassword(const profile& p) {
  if (!isSFTP(p)) return {};
  const std::string sig = signature(p);
  std::lock_guard lock(mu_);
  for (const auto& [id, c] : entries_) {
    if (isSFTP(c->profile) && !c->password.empty() && c->profile.key == p.key &&
        signature(c->profile) == sig)
      return c->password;
  }
  return {};
}

profile withHeldPassword(remoteConns& conns, profile p) {
  if (p.password.empty()) p.password = conns.heldSFTPPassword(p);
  return p;
}

}  // namespace corvidel
