// The size an MLST reply gives of a file, and the time of an MDTM reply.
#include <gtest/gtest.h>

#include "ftp/ftp_files.hpp"

namespace corvidel {
namespace {

// The entry line of an MLST reply as pyftpdlib and ProFTPD word it.
TEST(FTPMLSTReplies, TheSizeOfARegularFile) {
  struct row {
    std::vector<std::string> lines;
    std::optional<std::uint64_t> size;
  };
  const row rows[] = {
      {{"Listing \"/up/a.txt\":", " type=file;size=5;modify=20240131235959; /up/a.txt", "End MLST."}, 5},
      {{"Start of list for /up/my file.txt", " modify=20240131235959;perm=adfrw;size=1234;type=file;unique=FD01; "
                                              "/up/my file.txt", "End of list"}, 1234},
      {{"x", " Type=File;Size=7; /a", "end"}, 7},
      {{"x", " type=dir;size=4096; /up", "end"}, std::nullopt},
      {{"x", " type=file; /a", "end"}, std::nullopt},
      {{"x", " type=file;size=12x; /a", "end"}, std::nullopt},
      {{"type=file;size=5; /a"}, std::nullopt},  // a one-line reply holds no entry line
  };
  for (const row& r : rows) EXPECT_EQ(mlstFileSize(r.lines), r.size) << r.lines.back();
}

TEST(FTPModificationTimes, FourteenDigitsOfUTC) {
  struct row {
    const char* text;
    std::optional<std::int64_t> time;
  };
  const row rows[] = {
      {"20240131235959", 1'706'745'599},
      {"20240131235959.123", 1'706'745'599},
      {"  20240131235959 \r\n", 1'706'745'599},
      {"19700101000000", 0},
      {"20240229120000", 1'709'208'000},
      {"2024013123595", std::nullopt},        // 13 digits
      {"213 20240131235959", std::nullopt},   // still with the reply code
      {"20230229120000", std::nullopt},       // no 29 February in 2023
      {"20241301000000", std::nullopt},
      {"20240100000000", std::nullopt},
      {"20240131246000", std::nullopt},
      {"2024-01-31 23:59", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parseMDTM(r.text), r.time);
  }
}

}  // namespace
}  // namespace corvidel
