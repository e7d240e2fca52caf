/*
 * Builds zip archives in memory, byte by byte, so that a test can also make ones whose headers
 * disagree with their contents, and lists an unpacked folder for comparison. An entry's payload,
 * checksum and unpacked size are worked out from its data unless the entry sets them itself.
 * zipBytes writes the local headers and payloads to one string while gathering the central
 * directory in another, then appends the directory and the end records. Both compressors share one
 * deflate loop and differ only in how they feed it.
 */
#include "zip_fixture.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace corvidel::testing {

namespace {

// Keeps the low 16 bits only, so a longer name or extra field would get a wrong length in the
// header.
void le16(std::string& o, std::uint32_t v) {
  o += static_cast<char>(v & 0xff);
  o += static_cast<char>((v >> 8) & 0xff);
}
void le32(std::string& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xff);
}
void le64(std::string& o, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) o += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string rawDeflate(const std::function<bool(z_stream&)>& feed) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without the zlib header and checksum, as zip
  // entries need.
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  std::string out;
  char buf[1 << 16];
  bool more = true;
  while (true) {
    // feed is asked again only when the last input is used up. Its false switches deflate to
    // Z_FINISH, repeated until the stream ends, because the remaining output may not fit one
    // buffer. Empty input thus still gives a valid, empty stream.
    if (z.avail_in == 0 && more) more = feed(z);
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = deflate(&z, more ? Z_NO_FLUSH : Z_FINISH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace

zipFixtureEntry folderEntry(std::string name) {
  zipFixtureEntry e;
  // The trailing slash is what marks a folder in a zip; the mode says the same in Unix terms.
  e.name = std::move(name) + "/";
  e.mode = 040755;
  return e;
}

zipFixtureEntry linkEntry(std::string name, std::string target) {
  zipFixtureEntry e;
  e.name = std::move(name);
  // A zip stores a symbolic link as an entry whose contents are the target path, told from a file
  // by the link type in its mode.
  e.data = std::move(target);
  e.mode = 0120777;
  return e;
}

std::string deflated(const std::string& data) {
  bool given = false;
  return rawDeflate([&](z_stream& z) {
    if (given) return false;
    given = true;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    return true;
  });
}

std::string deflatedZeros(std::uint64_t size) {
  static const std::string zeros(1 << 20, '\0');
  std::uint64_t left = size;
  return rawDeflate([&](z_stream& z) {
    if (left == 0) return false;
    // The same block of zeros is fed again and again, so a huge size costs little memory: 2.5 MiB
    // goes in as 1, 1 and 0.5 MiB.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    return true;
  });
}

std::string zipBytes(const std::vector<zipFixtureEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    // A payload set by the entry wins and is written as it is. Otherwise only method 8 compresses;
    // with any other method the data goes in unchanged under that method number.
    const std::string payload = e.payload ? *e.payload : e.method == 8 ? deflated(e.data) : e.data;
    // The checksum covers the unpacked data, not the payload, so an entry with its own payload
    // needs matching data or its own checksum.
    const std::uint32_t crc =
        e.crc ? *e.crc : static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                          static_cast<uInt>(e.data.size())));
    const std::uint64_t size = e.declaredSize ? *e.declaredSize : e.data.size();
    std::string extra;
    // Extended timestamp field: five bytes follow its id and length, a flag byte saying that a
    // modification time is present and the time in Unix seconds.
    le16(extra, 0x5455);
    le16(extra, 5);
    extra += static_cast<char>(1);
    le32(extra, static_cast<std::uint32_t>(e.modified));
    // Taken before the local header is written, since the central directory must point at that
    // header's start.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    le32(out, 0x04034b50);
    le16(out, 20);
    le16(out, e.flags);
    le16(out, e.method);
    le16(out, 0);
    // DOS date: years since 1980, month and day, here 1 January 2020; the time before it is
    // midnight. The real time is in the extra field.
    le16(out, (40 << 9) | (1 << 5) | 1);
    le32(out, crc);
    le32(out, static_cast<std::uint32_t>(payload.size()));
    le32(out, static_cast<std::uint32_t>(size));
    le16(out, static_cast<std::uint32_t>(e.name.size()));
    le16(out, static_cast<std::uint32_t>(extra.size()));
    out += e.name;
    out += extra;
    out += payload;

    le32(central, 0x02014b50);
    // The high byte 3 names Unix as the maker, which tells readers that the upper half of the
    // attributes below holds a mode.
    le16(central, e.mode ? (3 << 8) | 20 : 20);
    le16(central, 20);
    le16(central, e.flags);
    le16(central, e.method);
    le16(central, 0);
    le16(central, (40 << 9) | (1 << 5) | 1);
    le32(central, crc);
    le32(central, static_cast<std::uint32_t>(payload.size()));
    le32(central, static_cast<std::uint32_t>(size));
    le16(central, static_cast<std::uint32_t>(e.name.size()));
    le16(central, static_cast<std::uint32_t>(extra.size()));
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    // A folder's mode 040755 becomes 0x41ED0000. Without a mode, a name ending in a slash gets the
    // DOS folder bit instead.
    le32(central, e.mode ? e.mode << 16 : (e.name.ends_with("/") ? 0x10 : 0));
    le32(central, offset);
    central += e.name;
    central += extra;
  }
  const std::uint64_t cdStart = out.size(), count = entries.size();
  out += central;
  const std::uint64_t cdEnd = out.size();
  // The plain end record has 16 bits for the count and 0xffff there means "see the zip64 record",
  // so 65535 entries already need the wider form. Sizes and offsets keep 32 bits in the other
  // records, so an archive must stay below 4 GiB.
  const bool zip64 = count >= 0xffff;
  if (zip64) {
    le32(out, 0x06064b50);
    // The record's length without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    le64(out, 44);
    le16(out, 45);
    le16(out, 45);
    le32(out, 0);
    le32(out, 0);
    le64(out, count);
    le64(out, count);
    le64(out, cdEnd - cdStart);
    le64(out, cdStart);
    le32(out, 0x07064b50);
    le32(out, 0);
    // The zip64 record was appended right after the central directory, so cdEnd is where it
    // starts.
    le64(out, cdEnd);
    le32(out, 1);
  }
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, zip64 ? 0xffff : static_cast<std::uint32_t>(count));
  le16(out, zip64 ? 0xffff : static_cast<std::uint32_t>(count));
  le32(out, static_cast<std::uint32_t>(cdEnd - cdStart));
  le32(out, static_cast<std::uint32_t>(cdStart));
  le16(out, 0);
  return out;
}

void writeZip(const std::string& path, const std::vector<zipFixtureEntry>& entries) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = zipBytes(entries);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("write " + path);
}

std::vector<std::string> treeListing(const std::string& folder) {
  std::vector<std::string> out;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string rel = pending.back();
    pending.pop_back();
    DIR* d = opendir((folder + "/" + rel).c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      const std::string item = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      // lstat reports a link as itself, so links to folders are listed and not entered.
      lstat((folder + "/" + item).c_str(), &st);
      if (S_ISDIR(st.st_mode)) {
        out.push_back("d " + item + "/");
        pending.push_back(item);
      } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n2 = readlink((folder + "/" + item).c_str(), target, sizeof target);
        // readlink adds no terminating zero, so the length must come from its result.
        out.push_back("l " + item + " -> " + std::string(target, n2 > 0 ? static_cast<std::size_t>(n2) : 0));
      } else {
        out.push_back("f " + item + " " + std::to_string(st.st_size));
      }
    }
  }
  // Folders are visited from a stack, so only this sort makes the order fixed: "d sub/" comes
  // before "f a.txt 3", and that before "l b -> a.txt".
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvidel::testing
