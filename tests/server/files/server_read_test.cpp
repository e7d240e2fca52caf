// Reading server files: the SFTP snapshot reader against a file changed
// between its steps on the private sshd (the hook of the rules runs each
// change at its step), against a server that reports no size, and the
// server preview and text comparison through the engine's API.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "api/app.hpp"
#include "core/digest.hpp"
#include "files/snapshot.hpp"
#include "files/text_compare.hpp"
#include "snapshot_testing.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

using testing::errorCode;
using testing::serverFolder;
using testing::sshdServer;

// A 1 × 1 PNG of 68 bytes.
const std::string png1x1 =
    *base64Decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=");

// The engine and local are built on the same data folder, so a host key pinned through local is
// also the one the engine finds when it connects to that server. Members are built in this order
// and destroyed in reverse, so the folder outlives both of its users.
struct peers {
  testing::tempFolder data;
  testing::engineProcess engine{data.path()};
  app local{data.path()};
  std::unique_ptr<sshdServer> stock, sizeless;
  profile stockProfile, sizelessProfile;

  peers() {
    // Without an sshd both pointers stay null and the profiles stay blank. SetUp looks at stock
    // before a test touches any of them.
    if (!sshdServer::available()) return;
    stock = std::make_unique<sshdServer>();
    testing::sshdOptions o;
    // The source folder macro must expand to a string literal, because the compiler joins it with
    // its two neighbours into one command.
    o.sftpCommand = "/usr/bin/python3 " CORVIDEL_SOURCE_DIR "/tests/peers/sftp_server_wrapper.py --no-size";
    sizeless = std::make_unique<sshdServer>(o);
    stockProfile = testing::keyProfile(*stock);
    sizelessProfile = testing::keyProfile(*sizeless);
    testing::pinHost(local, *stock, stockProfile);
    testing::pinHost(local, *sizeless, sizelessProfile);
  }
  // The destructor body runs before the members are destroyed, so the shared connections close
  // while their servers still run and local still exists.
  ~peers() { closeSharedConnections(local.ssh); }
};

// Owned by the suite: made once before its first test and deleted after its last. The tests
// therefore share two sshd servers and one engine instead of starting them for each test.
peers* shared = nullptr;

class serverRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = new peers; }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    // The constructor sets stock and sizeless together or not at all, so this one check also
    // covers the use of sizeless on the next line.
    if (!shared->stock) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(shared->stock->started() && shared->sizeless->started());
    ASSERT_TRUE(shared->engine.started());
  }
  // Runs the work on a session of the server.
  static void on(const profile& p, const std::function<void(wire&)>& work) {
    // The callback reports no problem of its own, so a failure here comes from the session and not
    // from what the work found. The work states its findings through test expectations.
    auto failure = openSession(shared->local.ssh, context(), p, std::chrono::seconds(60), false, [&](wire& w) {
      work(w);
      return std::optional<problem>();
    });
    // A fatal assertion leaves only this helper. The calling test goes on with the lines after
    // on().
    ASSERT_EQ(testing::codeOf(failure), "none");
  }
  // The fixture object is new for each test, so files of one test are never seen by another,
  // although the servers are shared.
  serverFolder there;
};

using testing::codeOfRead;
using testing::refusal;
using testing::testRules;

// Each row writes the same file, starts a read, and lets the hook make one change at the named
// step. A read that returned bytes must return exactly the original body; a mixture of old and new
// content would fail even if no error was reported.
TEST_F(serverRead, aSnapshotIsTheFileAsItWasThroughout) {
  const std::string path = there / "file.bin";
  const std::string body = testing::pattern(100'000);
  struct row {
    const char* what;
    snapshotStep at;
    std::function<void()> change;
    const char* code;
  };
  // Appending keeps the same file and grows it from 100,000 to 100,001 bytes, so the path still
  // leads to what the reader opened.
  auto append = [&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, "+", 1), 1);
    ::close(fd);
  };
  const row rows[] = {
      {"nothing changed", snapshotStep::ended, [] {}, "none"},
      {"appended during the read", snapshotStep::read, append, "ENTRY_CHANGED"},
      {"appended after the last piece", snapshotStep::ended, append, "ENTRY_CHANGED"},
      {"another file between the look and the open", snapshotStep::looked,
       [&] {
         // The replacement is written under another name and renamed over the path, so the reader
         // opens a complete but different file of 100,006 bytes.
         testing::writeFile(there / "other", body + "longer");
         ASSERT_EQ(::rename((there / "other").c_str(), path.c_str()), 0);
       },
       "ENTRY_CHANGED"},
      {"touched after the read", snapshotStep::ended,
       [&] {
         // The access time is left alone and the modification time becomes 1000 seconds after the
         // epoch. Size and content stay the same, so only the time can give this change away.
         timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       "ENTRY_CHANGED"},
  };
  on(shared->stockProfile, [&](wire& w) {
    for (const row& r : rows) {
      SCOPED_TRACE(r.what);
      // Earlier rows leave the file longer, replaced or with an old time, so each row starts from
      // a fresh body.
      testing::writeFile(path, body);
      // The limit of 1,048,576 bytes is far above the largest variant, so TOO_LARGE cannot hide
      // the result under test.
      auto rs = testRules(1 << 20);
      bool done = false;
      rs.between = [&](snapshotStep step, std::size_t) {
        // A step such as read can come more than once in one snapshot. The flag keeps the change
        // to a single run.
        if (step != r.at || done) return;
        done = true;
        r.change();
      };
      auto bytes = readSFTPSnapshot(w, path, rs);
      EXPECT_EQ(codeOfRead(bytes), r.code);
      // Proves that the reader reached the step. Without it the row that changes nothing would
      // also pass if the hook were never called.
      EXPECT_TRUE(done);
      if (bytes) {
        EXPECT_EQ(*bytes, body);
      }
    }
  });
}

TEST_F(serverRead, limitsKindsAndTheEarlyLook) {
  testing::writeFile(there / "hundred", std::string(100, 'x'));
  // The explicit length of 2 keeps the NUL, which would otherwise end the literal. The file is
  // 200,002 bytes with the NUL at offset 1.
  testing::writeFile(there / "nul", std::string("a\0", 2) + std::string(200'000, 'b'));
  ::mkdir((there / "folder").c_str(), 0755);
  ::symlink("hundred", (there / "link").c_str());
  on(shared->stockProfile, [&](wire& w) {
    // The limit is inclusive: 100 bytes pass a limit of 100, and a limit of 99 refuses them.
    EXPECT_EQ(codeOfRead(readSFTPSnapshot(w, there / "hundred", testRules(100))), "none");
    EXPECT_EQ(codeOfRead(readSFTPSnapshot(w, there / "hundred", testRules(99))), "TOO_LARGE");
    EXPECT_EQ(codeOfRead(readSFTPSnapshot(w, there / "folder", testRules(100))), "NOT_FILE");
    // The link leads to a regular file that would fit the limit, so this refusal shows that the
    // reader judges the link itself and does not follow it.
    EXPECT_EQ(codeOfRead(readSFTPSnapshot(w, there / "link", testRules(100))), "NOT_FILE");
    EXPECT_EQ(codeOfRead(readSFTPSnapshot(w, there / "missing", testRules(100))), "SFTP_PATH_NOT_FOUND");

    // The comparison's NUL in the server's first READ: refused before the rest.
    auto rs = diffSnapshotRules("remote");
    int reads = 0;
    rs.between = [&](snapshotStep step, std::size_t collected) {
      reads += step == snapshotStep::read;
      // The hook also sees how much has been collected. It must never pass one chunk, because the
      // NUL at offset 1 ends the read early.
      EXPECT_LE(collected, sftpChunk);
    };
    auto refused = readSFTPSnapshot(w, there / "nul", rs);
    EXPECT_EQ(codeOfRead(refused), "DIFF_BINARY");
    EXPECT_EQ(refused.failure().title, "The file on the server is not text");
    EXPECT_EQ(reads, 1);
  });
  // A server that gives no size: the file's size cannot be held to a limit.
  on(shared->sizelessProfile, [&](wire& w) {
    // The same 100 bytes would fit this limit easily, so the refusal can only come from the
    // unknown size.
    EXPECT_EQ(codeOfRead(readSFTPSnapshot(w, there / "hundred", testRules(1000))), "TOO_LARGE");
  });
}

TEST_F(serverRead, previewsOverSFTPThroughTheAPI) {
  testing::writeFile(there / "dot.png", png1x1);
  testing::writeFile(there / "notes.txt", "server notes");
  // The kind is what the request claims, apart from what the server holds, so a test can send a
  // claim that does not match the file.
  auto preview = [&](const profile& p, const std::string& name, const std::string& kind = "file") {
    return shared->engine.api({{"action", "preview-remote"}, {"path", there.path()}, {"name", name}, {"kind", kind},
                               {"profile", json_fields::encodeValue(p)}});
  };
  json image = preview(shared->stockProfile, "dot.png");
  ASSERT_EQ(errorCode(image), "none") << image.dump();
  EXPECT_EQ(image["preview"]["image"]["mime"], "image/png");
  EXPECT_EQ(image["preview"]["image"]["width"], 1);
  EXPECT_EQ(image["preview"]["size"], 68);
  json text = preview(shared->stockProfile, "notes.txt");
  EXPECT_EQ(text["preview"]["text"], "server notes");
  EXPECT_FALSE(text["preview"].contains("svg"));

  // This file was previewed through the other server just above. An unknown size counts as too
  // large here too.
  json sizeless = preview(shared->sizelessProfile, "notes.txt");
  EXPECT_EQ(errorCode(sizeless), "PREVIEW_TOO_LARGE");
  EXPECT_EQ(sizeless["error"]["title"], "Cannot preview this file");
  // The path names a real file, yet the claimed kind alone is enough for a refusal.
  EXPECT_EQ(errorCode(preview(shared->stockProfile, "notes.txt", "folder")), "FILE_REQUIRED");
  // Only the protocol differs in this copy. Host and port still belong to the sshd.
  profile ftp = shared->stockProfile;
  ftp.protocol = "ftp";
  EXPECT_EQ(errorCode(preview(ftp, "notes.txt")), "PREVIEW_UNAVAILABLE");
  // The extra slash leads to the same folder, but the path is refused for its written form.
  json unclean = shared->engine.api({{"action", "preview-remote"}, {"path", there.path() + "/"}, {"name", "notes.txt"},
                                     {"kind", "file"}, {"profile", json_fields::encodeValue(shared->stockProfile)}});
  EXPECT_EQ(errorCode(unclean), "INVALID_ENTRY");
  EXPECT_EQ(unclean["error"]["stage"], "Preview file");
}

TEST_F(serverRead, textComparisonThroughTheAPI) {
  testing::tempFolder here;
  auto diff = [&](const std::string& name, const profile& p, const std::string& kind = "file") {
    // One name serves both sides: path is the folder on this computer and remotePath the one on
    // the server.
    return shared->engine.api({{"action", "text-diff"}, {"path", here.path()}, {"name", name}, {"kind", kind},
                               {"remotePath", there.path()}, {"profile", json_fields::encodeValue(p)}});
  };
  testing::writeFile(here / "same.txt", "one\ntwo\n");
  testing::writeFile(there / "same.txt", "one\ntwo\n");
  testing::writeFile(here / "site.conf", "a\nb\nc\n");
  testing::writeFile(there / "site.conf", "a\nB\nc\nd\n");
  // In the two NUL pairs only one side is binary, so the title must name the right side.
  testing::writeFile(here / "local-nul.txt", std::string("x\0", 2));
  testing::writeFile(there / "local-nul.txt", "x");
  testing::writeFile(here / "server-nul.txt", "x");
  testing::writeFile(there / "server-nul.txt", std::string(40'000, 'y') + std::string("\0", 1));
  testing::writeFile(here / "only-here.txt", "x");

  json same = diff("same.txt", shared->stockProfile);
  ASSERT_EQ(errorCode(same), "none") << same.dump();
  EXPECT_EQ(same["textDiff"]["identical"], true);
  EXPECT_EQ(same["textDiff"]["hunks"], json::array());
  json changed = diff("site.conf", shared->stockProfile);
  ASSERT_EQ(errorCode(changed), "none") << changed.dump();
  EXPECT_EQ(changed["textDiff"]["added"], 2);
  EXPECT_EQ(changed["textDiff"]["removed"], 1);
  EXPECT_EQ(changed["textDiff"]["hunks"][0]["lines"][1], json({{"op", "-"}, {"text", "b"}, {"eol", "LF"}, {"local", 2}}));

  json localNUL = diff("local-nul.txt", shared->stockProfile);
  EXPECT_EQ(errorCode(localNUL), "DIFF_BINARY");
  EXPECT_EQ(localNUL["error"]["title"], "The file on this computer is not text");
  // The server file's NUL lies past its first READ: the whole text decides.
  json serverNUL = diff("server-nul.txt", shared->stockProfile);
  EXPECT_EQ(errorCode(serverNUL), "DIFF_BINARY");
  EXPECT_EQ(serverNUL["error"]["title"], "The file on the server is not text");
  EXPECT_EQ(errorCode(diff("only-here.txt", shared->stockProfile)), "SFTP_PATH_NOT_FOUND");
  EXPECT_EQ(errorCode(diff("site.conf", shared->stockProfile, "folder")), "FILE_REQUIRED");
  profile ftp = shared->stockProfile;
  ftp.protocol = "ftps";
  EXPECT_EQ(errorCode(diff("site.conf", ftp)), "DIFF_UNAVAILABLE");
  json sizeless = diff("site.conf", shared->sizelessProfile);
  EXPECT_EQ(errorCode(sizeless), "DIFF_TOO_LARGE");
}

}  // namespace
}  // namespace corvidel
