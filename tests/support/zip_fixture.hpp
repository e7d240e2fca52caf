// Zip archives written byte by byte, for the tests of what a hostile or
// broken archive must not do: any name, any declared size or checksum, any
// mode, flag or method, and data that disagrees with all of them. Real
// tools (zip, Python's zipfile) fix sizes and checksums, so they cannot
// make these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvidel::testing {

struct zipFixtureEntry {
  std::string name;
  std::string data;                     // the uncompressed bytes
  std::uint16_t method = 0;             // 0 stored, 8 deflated; any other is written stored but labelled
  std::optional<std::uint64_t> declaredSize;  // the uncompressed size written; default: the data's
  std::optional<std::uint32_t> crc;           // the checksum written; default: the data's
  std::optional<std::string> payload;   // the exact data bytes written; default: from data and method
  std::uint32_t mode = 0100644;         // Unix mode; 0 writes MS-DOS attributes
  std::uint16_t flags = 0x0800;         // UTF-8; add 1 for an "encrypted" entry
  std::int64_t modified = 1'600'000'000;  // written as an extended timestamp
};

// A folder entry ("name/") and a symbolic link entry whose data is its target.
zipFixtureEntry folderEntry(std::string name);
zipFixtureEntry linkEntry(std::string name, std::string target);
// Raw deflate data of `size` zero bytes, made in pieces.
std::string deflatedZeros(std::uint64_t size);
std::string deflated(const std::string& data);

// The archive's bytes: local headers, data, central directory and its end
// (Zip64 end records when more than 65,534 entries).
std::string zipBytes(const std::vector<zipFixtureEntry>& entries);
void writeZip(const std::string& path, const std::vector<zipFixtureEntry>& entries);

// The items of a folder tree, one line each ("d name/", "f name size",
// "l name -> target"), in order, for listings compared before and after.
std::vector<std::string> treeListing(const std::string& folder);

}  // namespace corvidel::testing
