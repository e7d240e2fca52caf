// The work gate: admits either one exclusive state-changing action or any
// number of transfers within fixed limits, never both. It never waits: an
// action that cannot start at once is refused with BUSY.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace corvidel {

class workGate {
 public:
  // Takes the exclusive mode; false when another exclusive action holds the
  // gate or any transfer runs.
  bool TryLock();
  // Leaves the exclusive mode.
  void Unlock();

  bool exclusiveHeld() const;
  int runningTransfers() const;

 private:
  mutable std::mutex mu;
  bool exclusive = false;
  int transfers = 0;  // admitted transfer sides now running (a copy between servers counts two)
  std::map<std::string, int> ftp;    // running FTP/FTPS transfers per connection id
  std::map<std::string, int> sftp;   // running SFTP transfers per server key
  std::map<std::string, int> extra;  // extra SFTP sessions per server key
};

}  // namespace corvidel
