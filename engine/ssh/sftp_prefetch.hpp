// Tree walks over SFTP with the next folders already on the way. A walk asks
// for one folder at a time; `folderPrefetch` answers each exactly as
// `listFolder` would, but while the walk looks at one listing, the folders
// it will ask for next are being read on the same session: several folders
// at once, their REALPATH and OPENDIR sent together, their READDIRs windowed
// and their CLOSEs sent without waiting. A tree of small folders then costs
// a fraction of a round trip per folder instead of about three.
//
// It predicts the walk: the plain subfolders (no links) of each listing it
// read, within the depth the walk goes, in the order the walk visits them
// (depth first, each folder before its contents). A folder the walk passes
// over is dropped once the walk asks for one that comes after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/listing.hpp"
#include "ssh/sftp.hpp"

namespace corvidel {

// How a walk orders the subfolders of one folder: the listing's order, or
// the reverse (a walk that stacks them and takes the last one first).
enum class walkOrder { firstEntryFirst, lastEntryFirst };

struct prefetchRules {
  // The walk reads subfolders down to this level below its first folder.
  int maxDepth = 0;
  walkOrder order = walkOrder::firstEntryFirst;
  // As for listFolder: refuse a folder holding a name we cannot use.
  bool strict = false;
  // Each folder's own LSTAT goes out with its listing, for `readChecked`.
  bool lstat = false;
  // Nothing more is read ahead once the listings read hold this many
  // entries: the walk stops at its own item limit.
  std::size_t maxEntries = std::numeric_limits<std::size_t>::max();
  // Whether the walk enters a plain subfolder, from its entry and its path
  // below the first folder ("a/b"); none: it enters every one.
  std::function<bool(const entry& e, const std::string& relative)> enters;
};

// A folder's own attributes and its listing, asked together.
struct checkedListing {
  fallible<attributes> itself;  // LSTAT: a folder that is a link is not followed
  fallible<listing> listed;     // what listFolder answers; an error when `itself` is not a folder
};

class folderPrefetch {
 public:
  folderPrefetch(wire& w, prefetchRules rules);
  // Settles: the session is left with nothing in flight.
  ~folderPrefetch();
  folderPrefetch(const folderPrefetch&) = delete;
  folderPrefetch& operator=(const folderPrefetch&) = delete;

  // The folder's listing, with the answer (listing or error) listFolder(w,
  // folder, rules.strict) gives.
  fallible<listing> read(const std::string& folder);
  // With rules.lstat: the folder's LSTAT as well, sent with its listing.
  checkedListing readChecked(const std::string& folder);

  // Reads nothing more ahead, waits for every reply still due (and closes
  // what it opened) so that the session is in step for the next request.
  // Later reads are plain listFolder calls. The session's failure, if it
  // failed.
  [[nodiscard]] std::optional<error> settle();

 private:
  struct folderRead;
  enum class step : std::uint8_t { lstat, realpath, opendir, readdir, close };
  using walkPlace = std::vector<std::uint32_t>;  // indexes from the first folder, in walk order

  std::unique_ptr<folderRead> take(const std::string& folder);
  folderRead* begin(std::unique_ptr<folderRead> owned);
  void passedBefore(const walkPlace& place);
  void drop(std::unique_ptr<folderRead> f);
  void fill();
  void pump();
  void opened(folderRead* f);
  void advance(folderRead* f);
  void finish(folderRead* f);
  void predict(const folderRead& f);
  void close(folderRead* f);
  bool send(std::uint8_t op, folderRead* f, step s, const filler& fill);
  void release(folderRead& f);
  void broke(error e);

  wire& w_;
  const prefetchRules rules_;
  bool first_ = true;       // the next folder asked for is the walk's first
  bool settling_ = false;   // nothing more is read or sent but CLOSE
  bool settled_ = false;
  std::optional<error> broken_;  // the session failed; nothing more is read
  std::size_t active_ = 0;  // folders begun and not yet done
  std::size_t held_ = 0;    // entries (and one per folder) read and not yet taken by the walk
  std::size_t read_ = 0;    // entries of every listing read
  // Begun and not yet taken by the walk; by path, and by place in walk order.
  std::map<std::string, std::unique_ptr<folderRead>> reads_;
  std::map<walkPlace, folderRead*> placed_;
  // Still to begin, nearest in walk order first.
  std::map<walkPlace, std::unique_ptr<folderRead>> queued_;
  std::map<std::string, walkPlace> queuedAt_;
  // Passed over by the walk while still being read: kept until they are closed.
  std::map<folderRead*, std::unique_ptr<folderRead>> dropped_;
  // Reading stopped at the bound of what is held, until the walk takes some.
  std::set<folderRead*> paused_;
  std::map<std::uint32_t, std::pair<folderRead*, step>> due_;  // request id: its folder and step
};

}  // namespace corvidel
