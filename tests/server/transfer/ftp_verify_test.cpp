// Verification over FTP: ProFTPD hashes with HASH (and answers XSHA256),
// vsftpd offers neither, and the scripted server for the rest: no FEAT,
// OPTS HASH refused (no HASH sent), an upper-case or unreadable 213, a
// reply the server refuses, and a stop while the server hashes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/digest.hpp"
#include "fake_ftp.hpp"
#include "ftp/ftp.hpp"
#include "ftp_servers.hpp"
#include "missing_peer.hpp"
#include "transfer/transfer_progress.hpp"
#include "transfer/verifier.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

using testing::ftpServer;
using testing::ftpServerKind;

// The tests record copied files in a context with noteCopied, have verifyCopied ask the server for
// hashes through ftpRemoteHasher, and read the outcome from the transferAnswer that applyVerifier
// fills. Those steps share one context and one progress, so files must be noted before check runs.
// realFTP takes this path against installed servers that live for the whole suite; the scripted
// tests play a fixed exchange on a fake server, and the last one cancels the context while a reply
// is still awaited.
struct verifying {
  transferProgress progress{"t", [] {}};
  // Built from progress, so progress must stay declared above it: members are initialised in
  // declaration order.
  context ctx = withVerifier(context(), progress);
  testing::tempFolder here;
  // Files that mismatch or cannot be hashed are no fault here: they show in the answer's verify
  // and error. What verifyCopied itself returns reaches the caller only through fault, and the
  // answer is filled either way.
  transferAnswer check(ftpClient& c, std::optional<problem>* fault = nullptr) {
    auto p = verifyCopied(ctx, ftpRemoteHasher(c, progress));
    if (fault) *fault = p;
    transferAnswer a;
    applyVerifier(ctx, a);
    return a;
  }
};

class realFTP : public ::testing::TestWithParam<ftpServerKind> {
 protected:
  static void SetUpTestSuite() {
    // A kind that is not available gets no entry in servers, which SetUp has to allow for.
    for (ftpServerKind k : {ftpServerKind::proftpd, ftpServerKind::vsftpd})
      if (ftpServer::available(k)) servers[k] = std::make_unique<ftpServer>(testing::ftpServerOptions{k, "none"});
  }
  static void TearDownTestSuite() { servers.clear(); }
  void SetUp() override {
    // Must come before the lookup below: operator[] on a kind without an entry would insert a null
    // pointer, and started() would be called through it.
    if (!ftpServer::available(GetParam())) CORVIDEL_PEER_MISSING("needs root, ProFTPD and vsftpd");
    ASSERT_TRUE(servers[GetParam()]->started());
  }
  static inline std::map<ftpServerKind, std::unique_ptr<ftpServer>> servers;
};

TEST_P(realFTP, theServerHashesWhatItHasOrSaysItCannot) {
  ftpServer& server = *servers[GetParam()];
  const std::string body = testing::pattern(300'000, 4);
  testing::writeFile(server.home() + "/same.bin", body, 0644);
  // One byte longer than the local copy, 300,001 against 300,000, so exactly one of the two files
  // must mismatch.
  testing::writeFile(server.home() + "/differs.bin", body + "!", 0644);
  server.handOver();
  auto client = openFTP(context(), server.profileFor("ftp"), ftpServer::password, nullptr);
  ASSERT_TRUE(client) << client.failure().code;
  verifying v;
  testing::writeFile(v.here / "same.bin", body);
  testing::writeFile(v.here / "differs.bin", body);
  noteCopied(v.ctx, "same.bin", v.here / "same.bin", "/same.bin");
  noteCopied(v.ctx, "differs.bin", v.here / "differs.bin", "/differs.bin");
  std::optional<problem> fault;
  transferAnswer a = v.check(**client, &fault);
  ASSERT_FALSE(fault) << fault->code << " " << fault->next;
  json verify = json_fields::encodeValue(a.verify);
  // With no hash command to use, both noted files count as skipped, and the answer still carries
  // an error so that the copy does not pass as verified.
  if (GetParam() == ftpServerKind::vsftpd) {
    EXPECT_EQ(verify["reasonCode"], "VERIFY_NO_HASH");
    EXPECT_EQ(verify["skipped"], 2);
    EXPECT_EQ(a.error->title, "The transfer was not verified");
    return;
  }
  EXPECT_EQ(verify["checked"], 2) << verify.dump();
  EXPECT_EQ(verify["matched"], 1);
  EXPECT_EQ(verify["mismatched"], json({"differs.bin"}));
  EXPECT_EQ(a.error->code, "VERIFY_MISMATCH");
  // The other command ProFTPD knows, asked directly: it answers 250.
  ftpHashReply x = ftpHashCommand(context(), **client, "XSHA256 /same.bin", v.progress);
  ASSERT_FALSE(x.err);
  EXPECT_EQ(x.code, 250);
  // same.bin holds body unchanged, so the digest read out of the reply line must equal the one
  // computed here.
  EXPECT_EQ(ftpDigest(x.line, false), sha256Hex(body));
}

INSTANTIATE_TEST_SUITE_P(Servers, realFTP, ::testing::Values(ftpServerKind::proftpd, ftpServerKind::vsftpd),
                         [](const auto& info) { return std::string(testing::kindName(info.param)); });

// One local file to check against the scripted server's answers.
struct scripted : verifying {
  // Three bytes, which is the range "0-3" in the scripted HASH replies.
  scripted() { testing::writeFile(here / "a.txt", "abc"); }
  void note() { noteCopied(ctx, "a.txt", here / "a.txt", "/a.txt"); }
};

std::string upperHex(std::string hex) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

TEST(ftpVerifyScripted, featuresRepliesAndRefusals) {
  const std::string digest = sha256Hex("abc");
  // Each row is one connection: the features offered at sign-in, then the commands the client must
  // send, in order, with the reply to each. In the row "XSHA256", HASH is offered without SHA-256,
  // so the client must pass it over and send XSHA256 at once, with no OPTS before it.
  struct script {
    const char* name;
    std::vector<std::string> features;  // empty: FEAT refused
    std::vector<std::pair<std::string, std::string>> exchange;  // heard, said
    const char* reasonCode;  // "" when checked
    bool matched;
  } cases[] = {
      {"no FEAT", {}, {}, "VERIFY_NO_FEAT", false},
      {"neither", {"MDTM", "SIZE"}, {}, "VERIFY_NO_HASH", false},
      {"OPTS refused", {"HASH SHA-1;SHA-256*;MD5"}, {{"OPTS HASH SHA-256", "501 no"}}, "VERIFY_HASH_REFUSED", false},
      {"upper case", {"HASH SHA-1;sha-256*;MD5"},
       {{"OPTS HASH SHA-256", "200 ok"}, {"HASH /a.txt", "213 SHA-256 0-3 " + upperHex(digest) + " /a.txt"}}, "", true},
      {"XSHA256", {"HASH SHA-1;MD5", "XSHA256"}, {{"XSHA256 /a.txt", "213 " + digest}}, "", true},
      {"XSHA256 as ProFTPD answers", {"XSHA256"}, {{"XSHA256 /a.txt", "250 " + digest}}, "", true},
      {"HASH answered 250", {"HASH SHA-256"}, {{"OPTS HASH SHA-256", "200 ok"}, {"HASH /a.txt", "250 SHA-256 0-3 " + digest + " /a.txt"}},
       "VERIFY_HASH_FAILED", false},
      {"unreadable", {"HASH SHA-256"},
       {{"OPTS HASH SHA-256", "200 ok"}, {"HASH /a.txt", "213 SHA-512 0-3 " + digest + " /a.txt"}},
       "VERIFY_HASH_UNREADABLE", false},
      {"refused file", {"XSHA256"}, {{"XSHA256 /a.txt", "550 no such file"}}, "VERIFY_HASH_FAILED", false},
  };
  for (const script& s : cases) {
    SCOPED_TRACE(s.name);
    testing::fakeFTPServer server([&](testing::fakeFTPConn& c) {
      c.signIn(s.features);
      for (const auto& [heard, said] : s.exchange) {
        EXPECT_TRUE(c.expect(heard));
        c.say(said);
      }
      // An empty string from hear means the client has gone, which closeControl below brings
      // about. Anything else is an extra command, such as a HASH sent after OPTS was refused.
      EXPECT_EQ(c.hear(), "") << "nothing more was sent";
    });
    auto client = openFTP(context(), server.profileFor(), "pw", nullptr);
    ASSERT_TRUE(client);
    // A new fixture for each row, so counts and notes from one script do not reach the next.
    scripted v;
    v.note();
    std::optional<problem> fault;
    transferAnswer a = v.check(**client, &fault);
    ASSERT_FALSE(fault) << fault->code;
    json verify = json_fields::encodeValue(a.verify);
    // value() gives "" when reasonCode is absent, which is how the rows that were checked are told
    // from the rest.
    EXPECT_EQ(verify.value("reasonCode", ""), s.reasonCode) << verify.dump();
    EXPECT_EQ(verify["matched"], s.matched ? 1 : 0);
    if (std::string(s.name) == "OPTS refused") {
      // Only the code of "501 no" is kept in the detail, without its text.
      EXPECT_EQ(verify["detail"]["reply"], "501");
    }
    (*client)->closeControl();
  }
}

TEST(ftpVerifyScripted, aStopWhileTheServerHashesClosesTheConnectionAtOnce) {
  // Set in the server's handler and polled by the test while both run, so it has to be atomic.
  std::atomic<bool> hashing{false};
  testing::fakeFTPServer server([&](testing::fakeFTPConn& c) {
    c.signIn({"XSHA256"});
    EXPECT_TRUE(c.expect("XSHA256 /a.txt"));
    hashing = true;
    c.hear();  // a server still hashing: no reply until the client goes
  });
  auto client = openFTP(context(), server.profileFor(), "pw", nullptr);
  ASSERT_TRUE(client);
  scripted v;
  v.note();
  // Run on its own thread because the call blocks until a reply or a stop, and this thread must be
  // free to cancel.
  auto checking = std::async(std::launch::async, [&] { return verifyCopied(v.ctx, ftpRemoteHasher(**client, v.progress)); });
  // Waits until the server has heard the command, so the cancel lands during the wait for the
  // reply and not before the command is sent.
  ASSERT_TRUE(testing::waitFor([&] { return hashing.load(); }));
  v.ctx.cancel();
  ASSERT_EQ(checking.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stop ends the wait";
  auto p = checking.get();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stage, "Verify transfer");
  // The reply to XSHA256 is still owed at this point, so a connection kept open could take it for
  // the answer to a later command.
  EXPECT_TRUE((*client)->closed());
}

}  // namespace
}  // namespace corvidel
