// The local part file of one download: a hidden file in the destination
// folder that receives the blocks at their offsets until the download is
// published under its real name, or is removed.
//
// Every part here is one that cannot resume: ".corvidel-", a random decimal
// number and ".part", created exclusively with mode 0600, and removed after
// any failure. Resumable parts with their resume record take the place of
// this one when the download has a resume key and resuming exists; `keep`
// then keeps them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/problem.hpp"
#include "system/rooted.hpp"
#include "core/unique_fd.hpp"

namespace corvidel {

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
  // Keeps the part for a later resume after a failure that may resume; false
  // when it cannot be kept (always, for a part that cannot resume).
  bool keep();
  // Closes the file; unless kept, removes the part (a published part has
  // already been linked or renamed away, so only its temporary name goes).
  void discard();
  // Closes the file, reporting the system's error.
  [[nodiscard]] std::optional<error> close();

  const std::string& part() const { return part_; }
  std::uint64_t start() const { return start_; }
  std::uint64_t have() const { return have_; }
  int fd() const { return file_.get(); }

 private:
  friend fallible<partialDownload> prepareDownload(const std::string& folder,
                                                   const std::string& destination,
                                                   const std::string& resumeKey,
                                                   const std::string& serverPath,
                                                   std::uint64_t size, bool sizeKnown,
                                                   std::int64_t modified);
  std::optional<rooted> folder_;
  std::string name_;  // the part's name in the folder
  uniqueFd file_;
  std::string part_;  // its path
  std::uint64_t start_ = 0;
  std::uint64_t have_ = 0;
  std::map<std::uint64_t, std::uint64_t> ahead_;  // blocks beyond a gap: offset → end
  bool kept_ = false;
  bool done_ = true;  // nothing to discard until a part is made
};

// A new part file in the local folder for the download of `serverPath` to
// `destination`.
fallible<partialDownload> prepareDownload(const std::string& folder, const std::string& destination,
                                          const std::string& resumeKey,
                                          const std::string& serverPath, std::uint64_t size,
                                          bool sizeKnown, std::int64_t modified);

// True for the names of the engine's temporary files beside the user's
// files: uploads (48 hexadecimal characters) and downloads that cannot
// resume (1 to 20 digits), ".corvidel-" in front and ".part" behind.
bool partName(std::string_view name);

}  // namespace corvidel
