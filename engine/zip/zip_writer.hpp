// A streaming zip writer on zlib. Every file entry is written with a data
// descriptor that holds the checksum and sizes of the bytes actually
// written, never the size listed before (a file may grow or shrink while it
// is read). Names carry the UTF-8 flag; Unix modes and modification times
// go into the external attributes and the extended timestamp field. Zip64
// records appear where a size, an offset or the entry count needs them.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvidel {

// The deflate level, as zip's own default.
inline constexpr int zipDeflateLevel = 6;
// An entry whose listed size reaches this gets Zip64 sizes from the start:
// its compressed size could pass 4 GiB even when the file does not.
inline constexpr std::uint64_t zip64EntryThreshold = 2ull << 30;
// Bytes gathered before each write to the file.
inline constexpr std::size_t zipWriteBuffer = 64 * 1024;

class zipWriter {
 public:
  explicit zipWriter(int fd);
  ~zipWriter();
  zipWriter(const zipWriter&) = delete;
  zipWriter& operator=(const zipWriter&) = delete;

  [[nodiscard]] std::optional<error> addFolder(const std::string& name, std::uint32_t mode, std::int64_t modified);
  [[nodiscard]] std::optional<error> beginFile(const std::string& name, std::uint32_t mode, std::int64_t modified,
                                               std::uint64_t listedSize);
  [[nodiscard]] std::optional<error> write(const char* data, std::size_t n);
  // Ends the file's data and writes its descriptor. EFBIG when a file listed
  // below the Zip64 threshold grew past what its header can describe.
  [[nodiscard]] std::optional<error> endFile();
  // The central directory and its end records, then the last bytes out.
  [[nodiscard]] std::optional<error> finish();

  std::uint64_t written() const { return offset_ + pending_.size(); }

 private:
  struct central {
    std::string name;
    std::uint32_t mode = 0;
    std::int64_t modified = 0;
    bool dir = false;
    bool zip64 = false;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0, size = 0, offset = 0;
  };
  [[nodiscard]] std::optional<error> put(const void* data, std::size_t n);
  [[nodiscard]] std::optional<error> flush();
  [[nodiscard]] std::optional<error> localHeader(const central& c);
  [[nodiscard]] std::optional<error> deflateSome(int mode);

  int fd_;
  std::uint64_t offset_ = 0;  // bytes already written to the file
  std::string pending_;
  std::vector<central> entries_;
  z_stream z_{};
  bool zReady_ = false;
  bool inFile_ = false;
  std::uint64_t dataStart_ = 0;
  std::string out_;  // deflate output room
};

}  // namespace corvidel
