// Reading a zip archive: its central directory through libzip, and each
// entry's data through our own bounded inflater, so that sizes, checksums and
// the end of the data are judged here and never taken on trust.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

struct zip;
struct zip_file;

namespace corvidel {

// One entry as the central directory records it.
struct zipEntryInfo {
  std::uint64_t index = 0;
  std::string rawName;             // the bytes of the name as stored
  bool encrypted = false;          // bit 0 of the flags
  std::uint16_t method = 0;        // 0 stored, 8 deflate, anything else unsupported
  std::uint64_t size = 0;          // the declared uncompressed size
  std::uint64_t compressedSize = 0;
  std::uint32_t crc = 0;
  std::optional<std::uint32_t> mode;  // Unix mode from the external attributes
  std::int64_t modified = 0;       // Unix seconds; 0 when none is recorded

  bool isLink() const;
  bool isFolder() const;   // by mode, or a name that ends in "/" or "\"
  bool isRegular() const;  // a regular file, or no Unix file type at all
};

// How reading an entry's data failed.
enum class zipDataFault {
  none,
  damaged,      // bad deflate data, a checksum or size mismatch, data cut short
  unsupported,  // a compression method other than stored and deflate
  io,           // the archive file could not be read
};

// The decompressed data of one entry, read piece by piece.
class zipEntryStream {
 public:
  zipEntryStream(zip_file* raw, const zipEntryInfo& info);
  ~zipEntryStream();
  zipEntryStream(const zipEntryStream&) = delete;
  zipEntryStream& operator=(const zipEntryStream&) = delete;

  // Up to n bytes; 0 at the proven end of the data (checksum and size
  // matched). -1 on a fault, which `fault()` and `failure()` then tell.
  long read(char* out, std::size_t n);
  zipDataFault fault() const { return fault_; }
  const error& failure() const { return error_; }

 private:
  long fail(zipDataFault f, error e);
  bool fill();  // more compressed bytes; false at their end or on a fault
  long finish();

  zip_file* raw_;
  zipEntryInfo info_;
  z_stream z_{};
  bool inflating_ = false;
  bool dataEnded_ = false;  // the deflate stream ended; its proof comes next
  bool ended_ = false;      // proven, or failed
  std::uint64_t inLeft_;  // compressed bytes not yet read from the archive
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  zipDataFault fault_ = zipDataFault::none;
  error error_;
  std::unique_ptr<unsigned char[]> in_;
  std::size_t inSize_ = 0, inPos_ = 0;
};

// An open archive over a descriptor of its own (a duplicate of the caller's).
class zipReader {
 public:
  // Reads the central directory of the open file; the error names libzip's
  // reason ("not a zip archive", ...).
  static fallible<std::unique_ptr<zipReader>> open(int fd);
  ~zipReader();
  zipReader(const zipReader&) = delete;
  zipReader& operator=(const zipReader&) = delete;

  std::uint64_t count() const { return count_; }
  fallible<zipEntryInfo> entry(std::uint64_t index) const;
  fallible<std::unique_ptr<zipEntryStream>> openEntry(const zipEntryInfo& info) const;

 private:
  explicit zipReader(zip* z, std::uint64_t count) : z_(z), count_(count) {}
  zip* z_;
  std::uint64_t count_;
  // The names as the central directory stores them, NUL bytes included
  // (libzip turns them into blanks); empty when it could not be read
  // the same way libzip read it.
  std::vector<std::string> rawNames_;
};

}  // namespace corvidel
