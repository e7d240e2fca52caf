// The name a server gives an STOU upload, and the time of an MDTM reply.
#include <gtest/gtest.h>

#include "ftp/ftp_files.hpp"

namespace corvidel {
namespace {

TEST(FTPUniqueNames, OneReplyLine) {
  struct row {
    const char* line;
    const char* requested;
    std::optional<std::string> name;
  };
  const row rows[] = {
      {"FILE: report.txt.1", "report.txt", "report.txt.1"},
      {"150 FILE: report.txt.1", "report.txt", "report.txt.1"},
      {"  150-file:  two spaces", "", " two spaces"},
      {"FILE:", "x", std::nullopt},
      {"Opening BINARY mode data connection for report.txt (1234 bytes).", "report.txt", "report.txt"},
      {"opening data connection FOR report.txt (1234 bytes)", "report.txt", "report.txt"},
      {"Opening BINARY mode data connection for report.txt.", "report.txt", "report.txt"},
      {"Opening data connection for ftp-upload-123", "", std::nullopt},  // a bare STOU: nothing to match
      {"Opening data connection for other.txt (5 bytes)", "report.txt", std::nullopt},
      {"Opening data connection for \"quoted name.txt\" now", "", "quoted name.txt"},
      {"Opening data connection for \"unclosed", "", std::nullopt},
      {"Opening data connection for \"\"", "", std::nullopt},
      {"Opening for (12 bytes)", "(12", "(12 bytes)"},
      {"Ok to send data.", "report.txt", std::nullopt},
      {"Opening", "x", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(ftpUniqueName(r.line, r.requested), r.name);
  }
}

TEST(FTPUniqueNames, TheServerPathMustLieInTheUploadFolder) {
  struct row {
    const char* preliminary;
    const char* requested;
    std::optional<std::string> path;
  };
  const row rows[] = {
      {"FILE: report.txt.1", "report.txt", "/up/report.txt.1"},
      {"Opening BINARY mode data connection for report.txt (1234 bytes).", "report.txt", "/up/report.txt"},
      {"FILE: /up/report.txt.1", "report.txt", "/up/report.txt.1"},
      {"FILE: /other/report.txt", "report.txt", std::nullopt},
      {"FILE: /up/deeper/report.txt", "report.txt", std::nullopt},
      {"FILE: sub/report.txt", "report.txt", std::nullopt},
      {"FILE: ../report.txt", "report.txt", std::nullopt},
      {"FILE: report.txt/", "report.txt", std::nullopt},
      {"FILE: /up/./report.txt", "report.txt", std::nullopt},
      {"FILE: bad\\name", "", std::nullopt},
      {"FILE: a.txt\nFILE: a.txt", "", "/up/a.txt"},
      {"FILE: a.txt\nFILE: b.txt", "", std::nullopt},
      {"Here we go\nFILE: a.txt", "", "/up/a.txt"},
      {"Here we go", "", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.preliminary);
    EXPECT_EQ(ftpUniquePath("/up", r.preliminary, r.requested), r.path);
  }
  EXPECT_EQ(ftpUniquePath("/", "FILE: a.txt", ""), "/a.txt");
  EXPECT_EQ(indexASCIIFold("Opening For x", " for "), 7);
  EXPECT_EQ(indexASCIIFold("short", "longer text"), -1);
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
