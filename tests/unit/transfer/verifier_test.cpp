// Verification with stand-in server hashers over real local files: three
// sparse 1 GiB files and the 2 GiB budget, a local copy that is gone, a
// server file that changed, a hash that failed, skips, the answer's problem,
// and the digest of an FTP hash reply.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/digest.hpp"
#include "test_support.hpp"
#include "transfer/transfer_progress.hpp"
#include "transfer/verifier.hpp"

namespace corvidel {
namespace {

using testing::tempFolder;

// SHA-256 of 1 GiB of zero bytes.
constexpr const char* zeroGiB = "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14";

// ftruncate sets the length without writing data, so a 1 GiB file takes almost no disk space and
// still reads as zeros. The ASSERT macros return from the function they stand in, which is why
// this one returns void; a failure here leaves the helper, not the calling test.
void sparse(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// One transfer as the verifier sees it. A test notes its copies in ctx with noteCopied, runs
// verifyCopied on the same ctx, then lets applyVerifier write the outcome into an answer. progress
// is declared before ctx because ctx is built from it.
struct verifying {
  transferProgress progress{"t", [] {}};
  context ctx = withVerifier(context(), progress);
  // Starts from an answer without an error, so whatever error comes back was put there by
  // applyVerifier.
  transferAnswer answer() {
    transferAnswer a;
    applyVerifier(ctx, a);
    return a;
  }
};

// Stands in for the server with one remoteDigest for each path: the digest, a reason to skip, a
// problem, and a flag that the server's copy is gone. at() throws for a path the table lacks, so
// answering({}) suits the cases where no server file should be asked about.
remoteHasher answering(std::map<std::string, remoteDigest> table) {
  return [table](const context&, const std::string& path) { return table.at(path); };
}

TEST(Verifier, threeGiBFilesCheckTwoAndSkipTheThird) {
  tempFolder dir;
  for (const char* name : {"c.bin", "a.bin", "b.bin"}) sparse(dir / name, off_t(1) << 30);
  verifying v;
  std::vector<std::string> asked;
  // Noted as c, a, b on purpose: the hasher is then asked for a and b, so the order comes from the
  // names and not from the notes. Those two use up the 2 GiB, and c.bin is the one skipped.
  for (const char* name : {"c.bin", "a.bin", "b.bin"}) noteCopied(v.ctx, name, dir / name, std::string("/srv/") + name);
  auto p = verifyCopied(v.ctx, [&](const context&, const std::string& path) {
    asked.push_back(path);
    return remoteDigest{zeroGiB, std::nullopt, std::nullopt};
  });
  ASSERT_FALSE(p) << p->code;
  EXPECT_EQ(asked, (std::vector<std::string>{"/srv/a.bin", "/srv/b.bin"})) << "in name order";
  transferAnswer a = v.answer();
  EXPECT_EQ(json_fields::encodeValue(a.verify).dump(),
            R"({"checked":2,"matched":2,"mismatched":[],"skipped":1,"reason":"Some files were too large to verify: )"
            R"(at most 2 GiB are verified per transfer.","reasonCode":"VERIFY_TOO_LARGE","detail":{"limit":"2 GiB"}})");
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->code, "VERIFY_SKIPPED");
  EXPECT_TRUE(a.error->warning);
  EXPECT_EQ(a.error->title, "Some files were not verified");
}

// A copy gone from either side is named as not found; files are said to be
// kept only where they are.
TEST(Verifier, mismatchesAreNeverASuccessAndAGoneCopyIsNotChecked) {
  tempFolder dir;
  testing::writeFile(dir / "same.txt", "one");
  testing::writeFile(dir / "other.txt", "two");
  testing::writeFile(dir / "moved.txt", "three");
  testing::writeFile(dir / "gone.txt", "four");
  testing::writeFile(dir / "deleted.txt", "five");
  verifying v;
  for (const char* name : {"same.txt", "other.txt", "moved.txt", "gone.txt", "deleted.txt"})
    noteCopied(v.ctx, name, dir / name, std::string("/srv/") + name);
  // Removed after it was noted and before the check, so the verifier finds a noted copy that it
  // can no longer read.
  ASSERT_EQ(::unlink((dir / "gone.txt").c_str()), 0);
  problem changed = issue("Compare folders", "CONTENT_CHANGED", "", "");
  // The digest of "TWO" differs from that of the local "two". moved.txt and deleted.txt carry the
  // same problem, and just the last flag tells a changed server file from one that is gone.
  auto p = verifyCopied(v.ctx, answering({{"/srv/same.txt", {sha256Hex("one"), {}, {}}},
                                          {"/srv/other.txt", {sha256Hex("TWO"), {}, {}}},
                                          {"/srv/moved.txt", {{}, {}, changed}},
                                          {"/srv/deleted.txt", {{}, {}, changed, true}}}));
  // Mismatches are not returned as a problem here; they reach the user through applyVerifier
  // below.
  ASSERT_FALSE(p);
  transferAnswer a;
  a.destination = "/srv";
  // A warning set earlier gives way to the mismatch, whereas a real error, as in the next test,
  // stays.
  a.error = issue("Transfer folder", "ALREADY_PRESENT", "", "");
  a.error->warning = true;
  applyVerifier(v.ctx, a);
  json verify = json_fields::encodeValue(a.verify);
  EXPECT_EQ(verify["checked"], 4) << "the gone local copy was not checked";
  // Five files were noted: one matched and four are listed as mismatched. That is one more than
  // the four checked, because gone.txt counts as a mismatch without having been hashed.
  EXPECT_EQ(verify["matched"], 1);
  EXPECT_EQ(verify["mismatched"], json({"deleted.txt", "gone.txt", "moved.txt", "other.txt"}));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->code, "VERIFY_MISMATCH") << "replaces the warning";
  EXPECT_TRUE(a.error->noRetry);
  EXPECT_EQ(a.error->next,
            "SHA-256 differs for: deleted.txt, gone.txt, moved.txt, other.txt. Not found after the transfer: "
            "deleted.txt, gone.txt. The other files were kept at /srv. Check them before using them, then transfer "
            "them again.");

  // The single file of this transfer is gone, so the sentence about other files kept at the
  // destination has to drop out even though the destination is set.
  verifying lost;
  testing::writeFile(dir / "lost.txt", "six");
  noteCopied(lost.ctx, "lost.txt", dir / "lost.txt", "/srv/lost.txt");
  ASSERT_FALSE(verifyCopied(lost.ctx, answering({{"/srv/lost.txt", {{}, {}, changed, true}}})));
  transferAnswer b;
  b.destination = "/srv";
  applyVerifier(lost.ctx, b);
  ASSERT_TRUE(b.error);
  EXPECT_EQ(b.error->next,
            "SHA-256 differs for: lost.txt. Not found after the transfer: lost.txt. Check them before using them, "
            "then transfer them again.");
}

TEST(Verifier, skipsFailuresAndStops) {
  tempFolder dir;
  testing::writeFile(dir / "a.txt", "a");
  {
    verifying v;
    noteCopied(v.ctx, "a.txt", dir / "a.txt", "/srv/a.txt");
    verifySkip refused{"VERIFY_HASH_REFUSED", "The server refused to select SHA-256 for HASH (reply 501).",
                       {{"reply", "501"}}};
    // A skip is no failure of verifyCopied: it returns nothing, and the reason shows up in the
    // answer. With every file skipped the title speaks of the whole transfer, not of "some files"
    // as in the 1 GiB test.
    ASSERT_FALSE(verifyCopied(v.ctx, answering({{"/srv/a.txt", {{}, refused, {}}}})));
    transferAnswer a = v.answer();
    EXPECT_EQ(a.error->title, "The transfer was not verified");
    EXPECT_EQ(a.error->next, refused.reason);
    EXPECT_EQ(json_fields::encodeValue(a.verify)["detail"]["reply"], "501");
    // A failed transfer keeps its own problem.
    transferAnswer failed;
    failed.error = issue("Transfer", "UNREACHABLE", "", "");
    applyVerifier(v.ctx, failed);
    EXPECT_EQ(failed.error->code, "UNREACHABLE");
  }
  {
    verifying v;
    noteCopied(v.ctx, "a.txt", dir / "a.txt", "/srv/a.txt");
    // Unlike a skip, a failed hash comes back as a problem. Its own next step "n." is kept in
    // front, and noRetry is set since the transfer itself has finished.
    auto p = verifyCopied(v.ctx, answering({{"/srv/a.txt", {{}, {}, issue("Verify server file", "CONNECTION_CLOSED", "t", "n.")}}}));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->noRetry);
    EXPECT_EQ(p->next, "n. The transfer finished, but a.txt could not be verified. Check the file before using it.");
  }
  {
    verifying v;
    noteCopied(v.ctx, "a.txt", dir / "a.txt", "/srv/a.txt");
    // Cancelled before the first hash, so the problem has the verifier's own stage and the empty
    // table is not consulted.
    v.ctx.cancel();
    auto p = verifyCopied(v.ctx, answering({}));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->stage, "Verify transfer");
  }
  // Without a verifier nothing happens.
  EXPECT_FALSE(verifyCopied(context(), answering({})));
  // Whole GiB are shown as such; 1000 bytes would round to nothing and are shown in bytes.
  EXPECT_EQ(formatGiB(3ull << 30), "3 GiB");
  EXPECT_EQ(formatGiB(1000), "1000 bytes");
}

// With isHash set, the line must have the form of a HASH reply: SHA-256 in either case, a range,
// 64 hex digits, a name. Another algorithm, a missing range or one letter G among the 64 gives an
// empty digest. Without it, a digest is found wherever it stands in the text. Results are in lower
// case.
TEST(Verifier, theDigestOfAnFTPHashReply) {
  const std::string upper(64, 'A');
  const std::string lower(64, 'a');
  struct reply {
    std::string line;
    bool isHash;
    std::string digest;
  } cases[] = {
      {"SHA-256 0-1000 " + upper + " /srv/a.txt", true, lower},
      {"sha-256 0-1000 " + lower + " a", true, lower},
      {"SHA-1 0-1000 " + upper + " /srv/a.txt", true, ""},
      {"SHA-256 " + upper, true, ""},
      {"SHA-256 0-1000 " + upper.substr(1) + "G /srv/a.txt", true, ""},
      {upper + " /srv/a.txt", false, lower},
      {"/srv/" + lower + " " + upper, false, lower},
      {"no digest here", false, ""},
  };
  for (const reply& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ftpDigest(c.line, c.isHash), c.digest);
  }
}

}  // namespace
}  // namespace corvidel
