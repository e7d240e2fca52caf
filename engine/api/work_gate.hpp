// The work gate: admits either one exclusive state-changing action or any
// number of transfers within fixed limits, never both. It never waits: an
// action that cannot start at once is refused with BUSY. Beside it, the set
// of running operations, found by their transfer id.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/request.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel {

// Fixed limits of the gate.
inline constexpr int gateMaxTransfers = 4;         // transfer sides in all
inline constexpr int gateMaxPerSFTPServer = 3;     // SFTP transfers per server key
inline constexpr int gateMaxPerFTPConnection = 1;  // transfers per FTP/FTPS connection id
inline constexpr int gateMaxExtraSessions = 3;     // extra SFTP sessions per server key

// Where a transfer writes.
struct destinationKey {
  std::string scope;  // "remote\0host\0user" for uploads, "local" for downloads
  std::string path;   // the cleaned target path of the item
  char sep = '/';

  // Equal scopes, and equal paths or one path inside the other.
  bool overlaps(const destinationKey& other) const;
  bool operator<(const destinationKey& o) const {
    return scope != o.scope ? scope < o.scope : path < o.path;
  }
};

// Undoes one admission; any number of calls, only the first has an effect.
using releaseFn = std::function<void()>;

class workGate {
 public:
  // Takes the exclusive mode; false when another exclusive action holds the
  // gate or any transfer runs.
  bool tryLock();
  // Leaves the exclusive mode.
  void unlock();

  // Admits one transfer side, or refuses it with BUSY.
  result<releaseFn> tryTransfer(const request& req);
  // Reserves one extra SFTP session of a folder transfer for the server key.
  std::optional<releaseFn> tryExtraSession(const std::string& serverKey);

  bool exclusiveHeld() const;
  int runningTransfers() const;

 private:
  void release(bool sftp, const std::string& key, const std::optional<destinationKey>& dest);

  mutable std::mutex mu_;
  bool exclusive_ = false;
  int transfers_ = 0;  // admitted transfer sides now running (a copy between servers counts two)
  std::map<std::string, int> ftp_;    // running FTP/FTPS transfers per connection id
  std::map<std::string, int> sftp_;   // running SFTP transfers per server key
  std::map<std::string, int> extra_;  // extra SFTP sessions per server key
  std::map<destinationKey, int> destinations_;  // running writers per destination
};

// The server key of an SFTP profile: the signature of its checked form (of
// the profile as given when it does not check), so key file and password do
// not matter.
std::string serverKey(const profile& p);

// Where the transfer of a request writes; none when it names no item.
std::optional<destinationKey> transferDestination(const request& req);

}  // namespace corvidel
