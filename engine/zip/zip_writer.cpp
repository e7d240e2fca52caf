/*
 * Writes a zip archive strictly forward to a descriptor, never seeking back: a file's checksum and
 * sizes follow its data in a descriptor, and `entries_` collects what the central directory
 * repeats at the end. Folders take one `addFolder` call, files take `beginFile`, any number of
 * `write` calls and `endFile`, and `finish` comes last. All output passes through `put` into
 * `pending_`, which `flush` empties. The destructor writes nothing, so without `finish` the
 * archive has no directory and may lack its last buffered bytes.
 */
#include "zip/zip_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "system/file_io.hpp"

namespace corvidel {

namespace {

constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint32_t descriptorSignature = 0x08074b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t end64Signature = 0x06064b50;
constexpr std::uint32_t locator64Signature = 0x07064b50;
// Tells readers that checksum and sizes come after the data.
constexpr std::uint16_t flagDescriptor = 0x0008;
// Declares names to be UTF-8; they are stored as given, so the caller supplies them in that form.
constexpr std::uint16_t flagUTF8 = 0x0800;
constexpr std::uint16_t madeByUnix = (3 << 8) | 30;  // Unix, format 3.0
constexpr std::uint16_t needsDeflate = 20, needsZip64 = 45;
// Also the marker in a 32-bit field that sends a reader to the zip64 field, so the value itself
// can't be stored there as a real size or offset.
constexpr std::uint32_t max32 = 0xffffffffu;
constexpr std::uint16_t max16 = 0xffff;

void le16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// MS-DOS date and time in local time; times before 1980 become 1980-01-01.
void dosTime(std::int64_t unix, std::uint16_t& time, std::uint16_t& date) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
    time = 0;
    date = (1 << 5) | 1;
    return;
  }
  // The year has seven bits counted from 1980, so 2107 is the last that fits.
  if (tm.tm_year > 207) tm.tm_year = 207;
  // Seconds are halved to fit five bits: 13:45:31 becomes 0x6daf and reads back as 13:45:30.
  time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// The extended timestamp field with the modification time only.
std::string timeField(std::int64_t modified) {
  std::string f;
  le16(f, 0x5455);
  // The length counts the flag byte and the four time bytes, not the four bytes of id and length.
  le16(f, 5);
  f += static_cast<char>(1);
  le32(f, static_cast<std::uint32_t>(static_cast<std::int32_t>(modified)));
  return f;
}

}  // namespace

zipWriter::zipWriter(int fd) : fd_(fd) {
  pending_.reserve(zipWriteBuffer);
  // `out_` is given its full size because deflate writes straight into it, while the size of
  // `pending_` is its fill level.
  out_.resize(zipWriteBuffer);
}

zipWriter::~zipWriter() {
  if (zReady_) ::deflateEnd(&z_);
}

std::optional<error> zipWriter::flush() {
  const char* p = pending_.data();
  std::size_t n = pending_.size();
  while (n > 0) {
    auto w = writeSome(fd_, p, n);
    if (!w) return error::system(w.failure().number(), "write archive");
    p += *w;
    n -= *w;
    offset_ += *w;
  }
  // Cleared only when everything was written. After an error part of the buffer may already be in
  // the file, so the archive can't be continued.
  pending_.clear();
  return std::nullopt;
}

std::optional<error> zipWriter::put(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const std::size_t room = zipWriteBuffer - pending_.size();
    const std::size_t take = n < room ? n : room;
    pending_.append(p, take);
    p += take;
    n -= take;
    // Flushing as soon as the buffer is full means the next pass always finds room, so the loop
    // can't stall.
    if (pending_.size() == zipWriteBuffer) {
      if (auto e = flush()) return e;
    }
  }
  return std::nullopt;
}

std::optional<error> zipWriter::localHeader(const central& c) {
  std::uint16_t time, date;
  dosTime(c.modified, time, date);
  std::string extra = timeField(c.modified);
  // The two zero sizes are placeholders for the descriptor's. The field's presence also announces
  // that the descriptor uses 8-byte sizes.
  if (c.zip64) {
    le16(extra, 0x0001);
    le16(extra, 16);
    le64(extra, 0);
    le64(extra, 0);
  }
  std::string h;
  le32(h, localSignature);
  le16(h, c.zip64 ? needsZip64 : needsDeflate);
  // A folder has no data and no descriptor, so its zero checksum and sizes are final.
  le16(h, static_cast<std::uint16_t>(flagUTF8 | (c.dir ? 0 : flagDescriptor)));
  le16(h, c.dir ? 0 : 8);
  le16(h, time);
  le16(h, date);
  le32(h, 0);  // checksum and sizes follow the data
  le32(h, c.zip64 ? max32 : 0);
  le32(h, c.zip64 ? max32 : 0);
  le16(h, static_cast<std::uint16_t>(c.name.size()));
  le16(h, static_cast<std::uint16_t>(extra.size()));
  h += c.name;
  h += extra;
  return put(h.data(), h.size());
}

std::optional<error> zipWriter::addFolder(const std::string& name, std::uint32_t mode, std::int64_t modified) {
  central c;
  c.name = name;
  c.mode = mode;
  c.modified = modified;
  c.dir = true;
  // Taken before the header is written, because the directory must point at the header's first
  // byte.
  c.offset = written();
  if (auto e = localHeader(c)) return e;
  entries_.push_back(std::move(c));
  return std::nullopt;
}

std::optional<error> zipWriter::beginFile(const std::string& name, std::uint32_t mode, std::int64_t modified,
                                          std::uint64_t listedSize) {
  central c;
  c.name = name;
  c.mode = mode;
  c.modified = modified;
  // Must be settled now from the expected size, since the local header goes out before the data is
  // seen and is never rewritten.
  c.zip64 = listedSize >= zip64EntryThreshold;
  c.offset = written();
  c.crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
  if (auto e = localHeader(c)) return e;
  entries_.push_back(std::move(c));
  // One deflate state serves all files; a reset starts a new stream without allocating again.
  // Negative window bits give raw deflate, as zip requires.
  if (!zReady_) {
    if (::deflateInit2(&z_, zipDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return error::system(ENOMEM, "deflate");
    zReady_ = true;
  } else {
    ::deflateReset(&z_);
  }
  inFile_ = true;
  // Taken after the header, so that `endFile` counts compressed data only.
  dataStart_ = written();
  return std::nullopt;
}

std::optional<error> zipWriter::deflateSome(int mode) {
  do {
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(out_.size());
    const int rc = ::deflate(&z_, mode);
    // Z_BUF_ERROR is let through: it only means there was nothing left to do, as when the previous
    // round filled the output exactly.
    if (rc == Z_STREAM_ERROR) return error::text("deflate failed");
    const std::size_t made = out_.size() - z_.avail_out;
    if (made) {
      if (auto e = put(out_.data(), made)) return e;
    }
    if (mode == Z_FINISH && rc == Z_STREAM_END) break;
  } while (z_.avail_out == 0 || (mode == Z_FINISH));
  return std::nullopt;
}

// Valid only between `beginFile` and `endFile`, as it adds to the last entry. All input is
// consumed before it returns, so `data` need not outlive the call.
std::optional<error> zipWriter::write(const char* data, std::size_t n) {
  central& c = entries_.back();
  c.crc = static_cast<std::uint32_t>(::crc32(c.crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n)));
  c.size += n;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z_.avail_in = static_cast<uInt>(n);
  return deflateSome(Z_NO_FLUSH);
}

std::optional<error> zipWriter::endFile() {
  if (auto e = deflateSome(Z_FINISH)) return e;
  inFile_ = false;
  central& c = entries_.back();
  c.compressed = written() - dataStart_;
  // A file listed as small that grew to 5 GiB ends here, because its header promised 4-byte sizes.
  if (!c.zip64 && (c.size >= max32 || c.compressed >= max32)) return error::system(EFBIG, "entry grew");
  std::string d;
  le32(d, descriptorSignature);
  le32(d, c.crc);
  if (c.zip64) {
    le64(d, c.compressed);
    le64(d, c.size);
  } else {
    le32(d, static_cast<std::uint32_t>(c.compressed));
    le32(d, static_cast<std::uint32_t>(c.size));
  }
  return put(d.data(), d.size());
}

std::optional<error> zipWriter::finish() {
  const std::uint64_t cdStart = written();
  for (const central& c : entries_) {
    std::uint16_t time, date;
    dosTime(c.modified, time, date);
    // Equality counts as too big, since 0xffffffff is the marker.
    const bool bigOffset = c.offset >= max32;
    const bool bigSizes = c.zip64 || c.size >= max32 || c.compressed >= max32;
    std::string extra;
    // The zip64 field holds only the values marked in the header, in this fixed order. A small
    // file at offset 5 GiB gets the offset alone, 8 bytes.
    if (bigSizes || bigOffset) {
      std::string z;
      if (bigSizes) {
        le64(z, c.size);
        le64(z, c.compressed);
      }
      if (bigOffset) le64(z, c.offset);
      le16(extra, 0x0001);
      le16(extra, static_cast<std::uint16_t>(z.size()));
      extra += z;
    }
    extra += timeField(c.modified);
    std::string h;
    le32(h, centralSignature);
    le16(h, madeByUnix);
    le16(h, (bigSizes || bigOffset) ? needsZip64 : needsDeflate);
    le16(h, static_cast<std::uint16_t>(flagUTF8 | (c.dir ? 0 : flagDescriptor)));
    le16(h, c.dir ? 0 : 8);
    le16(h, time);
    le16(h, date);
    le32(h, c.crc);
    le32(h, bigSizes ? max32 : static_cast<std::uint32_t>(c.compressed));
    le32(h, bigSizes ? max32 : static_cast<std::uint32_t>(c.size));
    le16(h, static_cast<std::uint16_t>(c.name.size()));
    le16(h, static_cast<std::uint16_t>(extra.size()));
    le16(h, 0);  // comment
    le16(h, 0);  // disk
    le16(h, 0);  // internal attributes
    // The Unix mode fills the upper half and 0x10 is the MS-DOS folder bit: a folder with mode
    // 040755 gives 0x41ed0010.
    le32(h, (c.mode << 16) | (c.dir ? 0x10u : 0u));
    le32(h, bigOffset ? max32 : static_cast<std::uint32_t>(c.offset));
    h += c.name;
    h += extra;
    if (auto e = put(h.data(), h.size())) return e;
  }
  const std::uint64_t cdEnd = written();
  const std::uint64_t cdSize = cdEnd - cdStart;
  const std::uint64_t count = entries_.size();
  // One value too large for the short end record is enough; all its fields are then set to markers
  // and the zip64 record holds the real ones.
  const bool zip64 = count >= max16 || cdStart >= max32 || cdSize >= max32;
  std::string t;
  if (zip64) {
    le32(t, end64Signature);
    // The record's 56 bytes less the 12 of its signature and this length.
    le64(t, 44);
    le16(t, madeByUnix);
    le16(t, needsZip64);
    le32(t, 0);
    le32(t, 0);
    le64(t, count);
    le64(t, count);
    le64(t, cdSize);
    le64(t, cdStart);
    le32(t, locator64Signature);
    le32(t, 0);
    // The zip64 record starts right where the directory ends.
    le64(t, cdEnd);
    le32(t, 1);
  }
  le32(t, endSignature);
  le16(t, 0);
  le16(t, 0);
  le16(t, zip64 ? max16 : static_cast<std::uint16_t>(count));
  le16(t, zip64 ? max16 : static_cast<std::uint16_t>(count));
  le32(t, zip64 ? max32 : static_cast<std::uint32_t>(cdSize));
  le32(t, zip64 ? max32 : static_cast<std::uint32_t>(cdStart));
  le16(t, 0);
  if (auto e = put(t.data(), t.size())) return e;
  return flush();
}

}  // namespace corvidel
