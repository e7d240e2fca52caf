// The checks of a compare-tree request that come before anything is read:
// the two roots and the scan id, and content verification over FTP.
#include <gtest/gtest.h>

#include "action_calls.hpp"
#include "api/features.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

// Sends compare-tree requests with one bad value each to a single app and checks the error code.
// Roots must be absolute, clean paths in valid UTF-8 without control characters, and the scan id
// must be present and not too long. The same app serves the whole table, so a refusal must leave
// nothing behind that affects the next row.
TEST(compareRequest, refusesRootsAndIdsThatCouldNameAnotherFolder) {
  testing::tempFolder data;
  app a(data.path());
  ASSERT_EQ(startFeatures(a), std::nullopt);
  profile sftp = testing::sftpAccount("127.0.0.1");
  profile ftp = sftp;
  ftp.protocol = "ftp";
  ftp.port = 21;

  // One row's "/srv\0x" is built with its length of 6, as the literal would otherwise end at the
  // NUL and be a good path.
  struct row {
    std::string path, source, id;
    profile server;
    bool verify;
    std::string code;
  } rows[] = {
      {"", "/srv", "id", sftp, false, "INVALID_PATH"},
      {"home", "/srv", "id", sftp, false, "INVALID_PATH"},
      {"/home/", "/srv", "id", sftp, false, "INVALID_PATH"},
      {"/home/../etc", "/srv", "id", sftp, false, "INVALID_PATH"},
      {"/home//a", "/srv", "id", sftp, false, "INVALID_PATH"},
      {"/home", "srv", "id", sftp, false, "INVALID_PATH"},
      {"/home", "/srv/.", "id", sftp, false, "INVALID_PATH"},
      {"/home", "/srv\nx", "id", sftp, false, "INVALID_PATH"},
      {"/home", std::string("/srv\0x", 6), "id", sftp, false, "INVALID_PATH"},
      {"/home\r", "/srv", "id", sftp, false, "INVALID_PATH"},
      {"/home\xff", "/srv", "id", sftp, false, "INVALID_PATH"},
      {"/home", "/srv", "", sftp, false, "INVALID_PATH"},
      {"/home", "/srv", std::string(129, 'i'), sftp, false, "INVALID_PATH"},
      {"/home", "/srv", "id", profile{}, false, "INVALID_CONNECTION"},
      {"/home", "/srv", "id", ftp, true, "CONTENT_UNAVAILABLE"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path + " | " + r.source + " | " + r.id);
    request q;
    q.path = r.path;
    q.source = r.source;
    q.comparisonId = r.id;
    q.profile = r.server;
    q.verifyContents = r.verify;
    response answer = testing::call(a.actions.handlerOf("compare-tree"), a, q);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, r.code);
    EXPECT_FALSE(answer.comparison);
    // A refused request must not stay registered as the running comparison.
    EXPECT_EQ(a.currentComparison.runningId(), "");
  }
}

}  // namespace
}  // namespace corvidel
