// The local part file of one download: a hidden file in the destination
// folder that receives the blocks at their offsets until the download is
// published under its real name, or is removed.
//
// A download with a resume key (the account's signature), a known size and
// a modification time gets a resumable part: ".corvidel-", 64 hexadecimal
// characters and ".part", named by the account, the server path and the
// destination, with its resume record beside it (".part.json"). After a
// failure that may resume, `keep` cuts the part to its gap-free beginning
// and writes the record; the next attempt of the same download takes it up
// when every field of the record still matches. Any other download writes
// ".corvidel-", a random decimal number and ".part", and keeps nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "core/unique_fd.hpp"
#include "system/rooted.hpp"

namespace corvidel {

// A resume record is read only up to this size; kept parts untouched for
// longer than this are removed; the tail compared before resuming is at most
// this long.
inline constexpr std::size_t resumeRecordLimit = 4096;
inline constexpr std::int64_t resumePartLifetime = 7 * 24 * 3600;
inline constexpr std::uint64_t resumeTailLength = 65536;
// A growing resumable part gets its record this often, so that a download
// cut by a crash of the engine resumes at most this much earlier than
// where it was; each record costs two flushes to disk, off the download's
// own thread.
inline constexpr std::chrono::seconds resumeCheckpointEvery{2};

// The identity of one download and the bytes kept of it.
struct resumeRecord {
  std::int64_t format = 1;
  std::string profile;      // the resume key
  std::string source;       // the server path as requested
  std::string destination;  // the absolute local destination
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::uint64_t offset = 0;  // bytes kept in the part

  static constexpr auto fields() {
    namespace jf = json_fields;
    using r = resumeRecord;
    return jf::table(jf::always("format", &r::format), jf::always("profile", &r::profile),
                     jf::always("source", &r::source), jf::always("destination", &r::destination),
                     jf::always("size", &r::size), jf::always("modified", &r::modified),
                     jf::always("offset", &r::offset));
  }
};

// The last bytes before a resume offset and where they begin.
struct partTail {
  std::uint64_t offset = 0;
  std::string bytes;
};

class partialDownload {
 public:
  partialDownload() = default;
  // A moved-from part owns nothing and removes nothing.
  partialDownload(partialDownload&& o) noexcept { *this = std::move(o); }
  partialDownload& operator=(partialDownload&& o) noexcept;
  partialDownload(const partialDownload&) = delete;
  partialDownload& operator=(const partialDownload&) = delete;
  ~partialDownload() { discard(); }

  // Writes the block at its offset; `have` follows the gap-free beginning.
  fallible<std::size_t> writeAt(std::string_view bytes, std::uint64_t offset);
  // The last up to 64 KiB before the resume offset.
  fallible<partTail> tail() const;
  // True only when the tail could be read and equals the server's bytes.
  bool matchesTail(std::string_view server) const;
  // Drops what was kept: the record goes and the part starts again at 0.
  [[nodiscard]] std::optional<error> restart();
  // Keeps the part for a later resume after a failure that may resume; false
  // when it cannot be kept (always, for a part that cannot resume).
  bool keep();
  // For the checkpoints of a resumable part while it grows (partCheckpoints):
  // the gap-free beginning written by now when the record does not claim it
  // yet, safe beside `writeAt` on another thread; a second descriptor of the
  // part to flush it with; and the record of such a beginning, written once
  // the part's data were flushed to disk after it was read, so the record
  // never claims a byte that a crash, of the engine or of the machine, could
  // take from the part.
  std::optional<std::uint64_t> unrecorded() const;
  fallible<uniqueFd> duplicateFile() const;
  [[nodiscard]] std::optional<error> recordFlushed(std::uint64_t offset);
  // Closes the file; unless kept, removes the part and its record (a
  // published part has already been linked or renamed away, so only its
  // temporary name goes).
  void discard();
  // Closes the file, reporting the system's error.
  [[nodiscard]] std::optional<error> close();
  // A failed write of the part told with its folder (error::placed), the
  // room the whole download needs when known and, counted as free, the room
  // the part holds: a write the disk refused is no failure that keeps it.
  error placed(error e, std::optional<std::uint64_t> needed) const;

  const std::string& part() const { return part_; }
  std::uint64_t start() const { return start_; }
  std::uint64_t have() const { return have_; }
  bool resumable() const { return !recordName_.empty(); }
  // Taken up from a kept record with a start beyond 0.
  bool restored() const { return restored_; }
  int fd() const { return file_.get(); }

 private:
  friend fallible<partialDownload> prepareDownload(const std::string& folder,
                                                   const std::string& destination,
                                                   const std::string& resumeKey,
                                                   const std::string& serverPath,
                                                   std::uint64_t size, bool sizeKnown,
                                                   std::int64_t modified);
  [[nodiscard]] std::optional<error> writeRecord(std::uint64_t offset);

  std::optional<rooted> folder_;
  std::string name_;        // the part's name in the folder
  std::string recordName_;  // its record's name; empty for a part that cannot resume
  uniqueFd file_;
  std::string part_;  // its path
  resumeRecord record_;
  std::uint64_t start_ = 0;
  std::uint64_t have_ = 0;
  std::map<std::uint64_t, std::uint64_t> ahead_;  // blocks beyond a gap: offset → end
  std::atomic<std::uint64_t> written_{0};  // `have_`, for the checkpoints' thread
  std::uint64_t recorded_ = 0;             // the offset the last checkpoint wrote
  bool kept_ = false;
  bool restored_ = false;
  bool done_ = true;  // nothing to discard until a part is made
};

// Checkpoints of a resumable part while it downloads, every `every` on a
// thread of their own; nothing for a part that cannot resume. The part must
// stay put meanwhile (no restart, keep or discard). When this goes they end
// without waiting for a flush under way, which finishes on its own and
// writes nothing more: the end of a download never waits for the disk.
class partCheckpoints {
 public:
  explicit partCheckpoints(partialDownload& part, std::chrono::milliseconds every = resumeCheckpointEvery);
  ~partCheckpoints();
  partCheckpoints(const partCheckpoints&) = delete;
  partCheckpoints& operator=(const partCheckpoints&) = delete;

 private:
  struct shared {
    std::mutex mu;
    partialDownload* part = nullptr;  // none once the checkpoints ended
  };
  std::shared_ptr<shared> state_;
  std::jthread thread_;
};

// The part file in the local folder for the download of `serverPath` to
// `destination`: a resumable one (perhaps taken up from a kept record) when
// the key is not empty, the size is known and the time is not 0.
fallible<partialDownload> prepareDownload(const std::string& folder, const std::string& destination,
                                          const std::string& resumeKey,
                                          const std::string& serverPath, std::uint64_t size,
                                          bool sizeKnown, std::int64_t modified);

// Removes the resumable parts and records of the folder that were last
// changed more than 7 days before `now` (Unix seconds); errors are ignored.
void sweepResumeParts(const rooted& folder, std::int64_t now);

// The name of a resumable download: 64 hexadecimal characters.
std::string resumeID(const std::string& resumeKey, const std::string& serverPath,
                     const std::string& absoluteDestination);

// True for the names of the engine's temporary files beside the user's
// files: uploads (48 hexadecimal characters) and downloads that cannot
// resume (1 to 20 digits), ".corvidel-" in front and ".part" behind.
bool partName(std::string_view name);
// True for resumable parts and their records: 64 hexadecimal characters,
// then ".part" or ".part.json".
bool resumeName(std::string_view name);

}  // namespace corvidel
