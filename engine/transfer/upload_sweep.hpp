// Upload temporaries that a crash left on a server: ".corvidel-", 48
// hexadecimal characters and ".part" (an upload's own name, never a
// download's part), a regular file that no upload has written for longer
// than any live upload leaves its temporary unwritten. The next upload, plan
// or folder transfer into a server folder removes them there, as a download
// sweeps its old parts on this computer. Errors are ignored, and a link or
// folder of such a name is never touched.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/context.hpp"
#include "core/listing.hpp"
#include "core/records.hpp"
#include "ssh/sftp.hpp"

namespace corvidel {

// A live upload writes its temporary at least every few seconds (the
// slowest speed limit, 8 KB/s, sends a 32 KiB block in 4 s), and one that
// writes nothing for the stall limit (120 s) is stopped and removes its
// temporary itself. An hour is thirty times that, and also covers a server
// whose clock runs most of an hour behind ours: a temporary of another
// engine's or tab's live upload is never taken for a leftover.
inline constexpr std::chrono::minutes uploadLeftoverAge{60};
// Folders an engine remembers as swept; past this it forgets them all, and a
// folder may be listed once more.
inline constexpr std::size_t uploadSweepMemory = 4096;

// The account a sweep is remembered under.
std::string sweepAccount(const profile& p);

// Whether a listed item has an upload temporary's name and is a regular file.
bool uploadTempListed(const entry& e);
// Whether a listed item is such a leftover at `now` (Unix seconds).
bool staleUploadTemp(const entry& e, std::int64_t now);

// The server folders an engine swept, by account: each is listed once, and
// again only once a temporary it kept as too young has grown old enough.
// Crashes leave temporaries behind, and one of this engine's own crashes
// ends its memory with it.
class uploadSweeps {
 public:
  // True when the folder is due; it then counts as swept.
  bool due(const std::string& account, const std::string& folder, std::int64_t now);
  // The sweep kept a temporary last written at `modified`: the folder is due
  // again once that one is old enough.
  void keptYoung(const std::string& account, const std::string& folder, std::int64_t modified);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::int64_t> again_;  // when each folder is due again
};

// Removes the leftovers of a server folder over an open SFTP session; with
// `sweeps`, only when the folder is due (none: every time). The FTP side is
// sweepFTPUploads (transfer/ftp_transfer.hpp).
void sweepSFTPUploads(wire& w, const std::string& folder, uploadSweeps* sweeps, const std::string& account);

}  // namespace corvidel
