// The checks of a copy between servers that need no server: the request
// rules before admission, and the size and free-space limits at their edges.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "transfer/relay.hpp"

namespace corvidel {
namespace {

// Only the protocol differs between the profiles built here, so a row's outcome turns on its
// protocols, paths, kind and tabs.
profile ofProtocol(const std::string& protocol) {
  profile p;
  p.protocol = protocol;
  p.host = "example.org";
  p.user = "me";
  return p;
}

TEST(RelayCheck, RequestsThatCannotRun) {
  struct row {
    std::string what, source, path, kind, from, to, code;
    // Rows that leave out the tabs get two different valid ones. A row with one extra value sets
    // only the source tab, so "Tab One" is judged against a valid "tab-2".
    std::string sourceTab = "tab-1", tab = "tab-2";
  } rows[] = {
      {"a file", "/a/report.txt", "/in", "file", "sftp", "ftp", "none"},
      {"a folder with one SFTP side", "/a/site", "/in", "folder", "ftp", "sftp", "none"},
      {"the same tab on both sides", "/a/report.txt", "/in", "file", "sftp", "sftp", "RELAY_INVALID", "tab-1", "tab-1"},
      {"a trailing slash", "/a/site/", "/in", "folder", "sftp", "sftp", "RELAY_INVALID"},
      {"a dot element", "/a/./site", "/in", "folder", "sftp", "sftp", "RELAY_INVALID"},
      {"a relative source", "a/site", "/in", "", "sftp", "sftp", "RELAY_INVALID"},
      {"a relative destination", "/a/site", "in", "", "sftp", "sftp", "RELAY_INVALID"},
      {"a line break in the destination", "/a/site", "/in\r\nDELE x", "", "sftp", "sftp", "RELAY_INVALID"},
      {"a bad source tab", "/a/site", "/in", "", "sftp", "sftp", "RELAY_INVALID", "Tab One"},
      {"an unknown kind", "/a/site", "/in", "link", "sftp", "sftp", "INVALID_TRANSFER"},
      {"a folder between FTP and FTPS", "/a/site", "/in", "folder", "ftp", "ftps", "RELAY_FOLDER_FTP"},
  };
  for (const row& r : rows) {
    transferJob job;
    job.direction = "relay";
    job.source = r.source;
    job.path = r.path;
    job.kind = r.kind;
    // The source server and its tab travel in the relay record, while the destination uses the
    // job's ordinary server and connectionId fields.
    job.relay = relayRecord(ofProtocol(r.from), r.sourceTab);
    job.server = ofProtocol(r.to);
    job.connectionId = r.tab;
    EXPECT_EQ(testing::codeOf(checkRelay(job)), r.code) << r.what;
  }
}

TEST(RelayCheck, SizeAndFreeSpaceAtTheirEdges) {
  const std::uint64_t gib = 1ULL << 30, margin = 64ULL << 20;
  struct row {
    std::uint64_t size;
    // No value means the free space is unknown, which is refused even for one byte. A known value
    // must hold the size plus the 64 MiB margin: 1 GiB passes with exactly that much free and
    // fails with one byte less.
    std::optional<std::uint64_t> free;
    std::string code;
  } rows[] = {
      {20 * gib, 20 * gib + margin, "none"},
      {20 * gib + 1, 100 * gib, "RELAY_TOO_LARGE"},
      {gib, gib + margin, "none"},
      {gib, gib + margin - 1, "RELAY_NO_SPACE"},
      {gib, gib - 1, "RELAY_NO_SPACE"},
      {0, margin, "none"},
      {1, std::nullopt, "RELAY_NO_SPACE"},
  };
  for (const row& r : rows) EXPECT_EQ(testing::codeOf(relayFits(r.size, r.free)), r.code) << r.size;
  // With 100 GiB free, space cannot be the reason, so one byte over 20 GiB is refused by the size
  // limit alone.
  auto big = relayFits(20 * gib + 1, 100 * gib);
  EXPECT_TRUE(big->noRetry);
  EXPECT_EQ(big->title, "This is larger than 20 GiB, the most Corvidel copies between servers at once");
}

}  // namespace
}  // namespace corvidel
