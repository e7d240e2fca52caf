/*
 * Opens a zip archive with libzip and hands out its entries, each as a directory record and a
 * stream of checked data. libzip supplies the directory fields and the raw compressed bytes, while
 * inflating and the size and checksum tests happen here. Control runs from `zipReader::open` to
 * `entry`, then `openEntry`, then repeated `read` calls, which refill one input buffer through
 * `fill` and end in `finish`. Data reaches the caller before it is proven, so whatever was read
 * counts only once `read` has returned 0 for a nonzero length.
 */
#include "zip/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "system/file_io.hpp"

namespace corvidel {

namespace {

// Compressed bytes read from the archive at a time.
constexpr std::size_t zipInputChunk = 64 * 1024;
// The extended timestamp field (Info-ZIP "UT"): a flag byte, then the
// modification time in signed 32-bit Unix seconds when bit 0 is set.
constexpr zip_uint16_t extendedTimeField = 0x5455;

// Each byte is widened before its shift, because a plain byte promotes to a signed int and a shift
// by 24 could overflow it. The bytes 50 4b 05 06 give 0x06054b50.
std::uint32_t little32(const zip_uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The system number is used as an errno only for a read error, since for other kinds libzip may
// keep a zlib code there. Those are reported by libzip's own text.
error zipError(zip_error_t* e, const char* what) {
  const int sys = zip_error_code_system(e);
  if (zip_error_code_zip(e) == ZIP_ER_READ && sys != 0) return error::system(sys, what);
  return error::text(std::string(what) + ": " + zip_error_strerror(e));
}

std::optional<std::int64_t> extendedTime(zip* z, std::uint64_t index, zip_flags_t where) {
  zip_uint16_t length = 0;
  const zip_uint8_t* data = zip_file_extra_field_get_by_id(z, index, extendedTimeField, 0, &length, where);
  // Five bytes are the flag and one 32-bit time; a shorter field, or one without bit 0, holds no
  // modification time.
  if (!data || length < 5 || !(data[0] & 1)) return std::nullopt;
  // The signed cast comes before widening, so 0xffffffff means -1, one second before 1970, and not
  // a date in 2106.
  return static_cast<std::int32_t>(little32(data + 1));
}

std::uint16_t little16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint64_t little64(const unsigned char* p) {
  return static_cast<std::uint64_t>(little32(p)) | static_cast<std::uint64_t>(little32(p + 4)) << 32;
}

// Reads exactly n bytes or fails: short reads are continued, and the end of the file before n
// bytes counts as failure.
bool readAt(int fd, std::uint64_t offset, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = readSomeAt(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (!r || *r == 0) return false;
    got += *r;
  }
  return true;
}

// The largest central directory read whole for its names.
constexpr std::uint64_t centralNamesLimit = 256ull << 20;

// The exact bytes of every name in the central directory, found through
// the end records as libzip finds them; empty when anything disagrees.
std::vector<std::string> centralNames(int fd, std::uint64_t expected) {
  auto st = statFile(fd);
  if (!st || st->st_size < 22) return {};
  const std::uint64_t size = static_cast<std::uint64_t>(st->st_size);
  // The tail covers the 22-byte end record, the longest comment (65535 bytes) and the 20-byte
  // zip64 locator just before the record. A smaller file is read whole.
  const std::uint64_t tailSize = std::min<std::uint64_t>(size, 22 + 0xffff + 20);
  std::string tail;
  if (!readAt(fd, size - tailSize, tail, static_cast<std::size_t>(tailSize))) return {};
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::size_t end = std::string::npos;
  // The search goes backwards from the last place a record fits. The comment length must also
  // reach exactly to the end of the file, so a chance signature inside the comment is normally
  // passed over.
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (little32(t + i) == 0x06054b50 && i + 22 + little16(t + i + 20) == tail.size()) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) return {};
  std::uint64_t count = little16(t + end + 10);
  std::uint64_t cdSize = little32(t + end + 12);
  std::uint64_t cdOffset = little32(t + end + 16);
  // With a locator present, the zip64 record replaces all three values, since the short fields may
  // hold only overflow markers. Its offset stands 8 bytes into the locator, hence `end - 12`.
  if (end >= 20 && little32(t + end - 20) == 0x07064b50) {
    std::string z64;
    if (!readAt(fd, little64(t + end - 12), z64, 56)) return {};
    const auto* z = reinterpret_cast<const unsigned char*>(z64.data());
    if (little32(z) != 0x06064b50) return {};
    count = little64(z + 32);
    cdSize = little64(z + 40);
    cdOffset = little64(z + 48);
  }
  // A count other than libzip's means that the two read different directories, and names matched
  // by index would then belong to the wrong entries.
  if (count != expected || cdSize > centralNamesLimit || cdOffset + cdSize > size) return {};
  std::string cd;
  if (!readAt(fd, cdOffset, cd, static_cast<std::size_t>(cdSize))) return {};
  const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
  std::vector<std::string> names;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // 46 bytes is the fixed part of a header, with name, extra field and comment after it. A
    // 5-byte name with a 9-byte extra field and no comment puts the next header 60 bytes on.
    if (at + 46 > cd.size() || little32(c + at) != 0x02014b50) return {};
    const std::size_t nameLength = little16(c + at + 28);
    const std::size_t rest = nameLength + little16(c + at + 30) + little16(c + at + 32);
    if (at + 46 + rest > cd.size()) return {};
    names.emplace_back(cd.data() + at + 46, nameLength);
    at += 46 + rest;
  }
  return names;
}

}  // namespace

bool zipEntryInfo::isLink() const { return mode && S_ISLNK(*mode); }

// The tests overlap: a name such as "a/" without a mode is both a folder and regular, so a caller
// has to ask for a folder first.
bool zipEntryInfo::isFolder() const {
  if (mode && S_ISDIR(*mode)) return true;
  return !rawName.empty() && (rawName.back() == '/' || rawName.back() == '\\');
}

// A mode without a file type ("?rw-------", as Python's zipfile writes its
// entries) says nothing about the kind: such an entry is a file, as Info-ZIP
// and libarchive read it.
bool zipEntryInfo::isRegular() const { return !mode || S_ISREG(*mode) || (*mode & S_IFMT) == 0; }

fallible<std::unique_ptr<zipReader>> zipReader::open(int fd) {
  auto copy = duplicateFd(fd);
  if (!copy) return error::system(copy.failure().number(), "dup archive");
  // A duplicated descriptor shares its file position with the original, so this also moves the
  // caller's.
  if (auto at = seekFile(copy->get(), 0, SEEK_SET); !at)
    return error::system(at.failure().number(), "seek archive");
  int code = 0;
  zip* z = zip_fdopen(copy->get(), ZIP_RDONLY, &code);
  if (!z) {  // the copy is left to us when the open fails, and closes with `copy`
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    error out = zipError(&e, "read archive");
    zip_error_fini(&e);
    return out;
  }
  (void)copy->release();  // libzip closes it from now on
  zip_int64_t n = zip_get_num_entries(z, 0);
  if (n < 0) {
    zip_discard(z);
    return error::text("read archive: no entry count");
  }
  auto reader = std::unique_ptr<zipReader>(new zipReader(z, static_cast<std::uint64_t>(n)));
  // Failure here only leaves the list empty; `entry` then keeps libzip's names.
  reader->rawNames_ = centralNames(fd, reader->count_);
  return reader;
}

// Discarding frees the handle and never writes to the archive.
zipReader::~zipReader() { zip_discard(z_); }

fallible<zipEntryInfo> zipReader::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z_, index, 0, &st) != 0) return zipError(zip_get_error(z_), "read entry");
  zipEntryInfo info;
  info.index = index;
  if (const char* raw = zip_get_name(z_, index, ZIP_FL_ENC_RAW)) info.rawName = raw;
  // libzip hands a stored NUL out as a blank; the stored bytes are what is
  // judged.
  if (index < rawNames_.size() && rawNames_[index].size() == info.rawName.size()) info.rawName = rawNames_[index];
  info.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  info.method = static_cast<std::uint16_t>(st.comp_method);
  info.size = st.size;
  info.compressedSize = st.comp_size;
  info.crc = st.crc;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // The upper 16 bits are a mode only when the entry was made on Unix; 0x81a40000 gives 0100644, a
  // regular file. Zero there leaves `mode` unset.
  if (zip_file_get_external_attributes(z_, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX &&
      (attributes >> 16) != 0)
    info.mode = attributes >> 16;
  // The extended field is preferred because it counts Unix seconds, while the basic zip date is
  // local time in two-second steps.
  if (auto t = extendedTime(z_, index, ZIP_FL_CENTRAL))
    info.modified = *t;
  else if (st.valid & ZIP_STAT_MTIME)
    info.modified = st.mtime;
  return info;
}

fallible<std::unique_ptr<zipEntryStream>> zipReader::openEntry(const zipEntryInfo& info) const {
  // The flag makes libzip return the stored bytes without inflating them or testing their
  // checksum, which leaves both to the stream.
  zip_file* raw = zip_fopen_index(z_, info.index, ZIP_FL_COMPRESSED);
  if (!raw) return zipError(zip_get_error(z_), "open entry");
  return std::make_unique<zipEntryStream>(raw, info);
}

// --- entry data ----------------------------------------------------------------

zipEntryStream::zipEntryStream(zip_file* raw, const zipEntryInfo& info)
    : raw_(raw), info_(info), inLeft_(info.compressedSize), in_(new unsigned char[zipInputChunk]) {
  crc_ = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
  if (info_.method == 8) {
    // Raw deflate: the zip entry carries no zlib header.
    inflating_ = ::inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    // A constructor can't return an error, so the fault is kept and the first `read` returns -1.
    if (!inflating_) fail(zipDataFault::io, error::text("inflate: out of memory"));
  } else if (info_.method != 0) {
    fail(zipDataFault::unsupported, error::text("unsupported compression method"));
  }
}

zipEntryStream::~zipEntryStream() {
  if (inflating_) ::inflateEnd(&z_);
  zip_fclose(raw_);
}

// The first fault is kept and later ones are dropped. The -1 lets callers return the result
// directly.
long zipEntryStream::fail(zipDataFault f, error e) {
  if (fault_ == zipDataFault::none) {
    fault_ = f;
    error_ = std::move(e);
  }
  return -1;
}

// False has two meanings, the declared end or a fault, so callers look at `fault_` to tell them
// apart.
bool zipEntryStream::fill() {
  if (inPos_ < inSize_) return true;
  if (inLeft_ == 0) return false;
  // Never asks for more than the declared compressed size: 150000 bytes are requested as 65536,
  // 65536 and 18928 when each read is full.
  const std::size_t want = inLeft_ < zipInputChunk ? static_cast<std::size_t>(inLeft_) : zipInputChunk;
  zip_int64_t n = zip_fread(raw_, in_.get(), want);
  if (n < 0) {
    zip_error_t* e = zip_file_get_error(raw_);
    fail(zip_error_code_zip(e) == ZIP_ER_READ ? zipDataFault::io : zipDataFault::damaged,
         zipError(e, "read entry"));
    return false;
  }
  if (n == 0) {
    // The archive ends before the data it declares.
    fail(zipDataFault::damaged, error::unexpectedEnd("entry data"));
    return false;
  }
  inSize_ = static_cast<std::size_t>(n);
  inPos_ = 0;
  inLeft_ -= static_cast<std::uint64_t>(n);
  return true;
}

// Gives 0 only if both size and checksum match. After a mismatch `read` keeps returning -1,
// because it tests `fault_` before `ended_`.
long zipEntryStream::finish() {
  ended_ = true;
  if (produced_ != info_.size) return fail(zipDataFault::damaged, error::text("size does not match"));
  if (crc_ != info_.crc) return fail(zipDataFault::damaged, error::text("checksum does not match"));
  return 0;
}

long zipEntryStream::read(char* out, std::size_t n) {
  if (fault_ != zipDataFault::none) return -1;
  // A zero-length read also returns 0 and proves nothing about the data.
  if (ended_ || n == 0) return 0;
  if (dataEnded_) return finish();
  std::size_t got = 0;
  if (info_.method == 0) {
    if (!fill()) return fault_ != zipDataFault::none ? -1 : finish();
    got = std::min(n, inSize_ - inPos_);
    std::memcpy(out, in_.get() + inPos_, got);
    inPos_ += got;
  } else {
    // Inflate can consume input, such as a block header, without producing output. Returning 0
    // then would look like the proven end, so the loop goes on.
    while (got == 0) {
      if (inPos_ == inSize_ && !fill()) {
        if (fault_ != zipDataFault::none) return -1;
        return fail(zipDataFault::damaged, error::unexpectedEnd("deflate data"));
      }
      z_.next_in = in_.get() + inPos_;
      z_.avail_in = static_cast<uInt>(inSize_ - inPos_);
      z_.next_out = reinterpret_cast<Bytef*>(out);
      // The cap keeps the length within zlib's 32-bit counter, and a larger request is simply
      // answered in part.
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
      int rc = ::inflate(&z_, Z_NO_FLUSH);
      got = static_cast<std::size_t>(reinterpret_cast<char*>(z_.next_out) - out);
      inPos_ = inSize_ - z_.avail_in;
      if (rc == Z_STREAM_END) {
        dataEnded_ = true;  // the bytes of this read first; the proof on the next
        if (got == 0) return finish();
        break;
      }
      // No output and no progress with input still waiting can't be cured by more data; with the
      // input used up, the loop refills instead.
      const bool stuck = rc == Z_BUF_ERROR && got == 0 && inPos_ < inSize_;
      if ((rc != Z_OK && rc != Z_BUF_ERROR) || stuck)
        return fail(zipDataFault::damaged, error::text("bad deflate data"));
    }
  }
  produced_ += got;
  crc_ = static_cast<std::uint32_t>(::crc32(crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(got)));
  return static_cast<long>(got);
}

}  // namespace corvidel
