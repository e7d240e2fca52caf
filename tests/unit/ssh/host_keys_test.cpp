// The first connection's scan and review with a scripted ssh-keyscan and an
// injected clock: key types, the scan cache, what is pinned and when.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/actions/ssh.hpp"
#include "api/app.hpp"
#include "core/digest.hpp"
#include "ssh/first_contact.hpp"
#include "ssh/host_keys.hpp"
#include "core/profile.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

// Runs `connectAt` on a real `app` in which only the clock and ssh-keyscan are replaced. A test
// sets the `offers` flags or `offline`, moves `now`, and reads in `calls` which key types were
// scanned for, one element per run of the scan.
class firstContact : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scan cache and the backoff read the same `now`, so one step forward ages both.
    a.ssh.scans.clock = [this] { return now; };
    a.ssh.backoff.setClock([this] { return now; });
    a.ssh.scans.keyscan = [this](const context&, const profile& p, const std::string& types) {
      calls.push_back(types);
      keyscanOutput out;
      if (offline) {
        out.failure = error::text("exit status 1");
        return out;
      }
      std::string line = "[" + p.host + "]:" + std::to_string(p.port) + " ";
      if (types == "ed25519" && offersEd25519) out.out = line + "ssh-ed25519 " + key64 + "\n";
      else if (types == "ecdsa,rsa" && offersOthers) out.out = line + "ecdsa-sha2-nistp256 " + key64 + "\n";
      if (out.out.empty()) {
        // What ssh-keyscan does when the server offers no key of the types.
        out.failure = error::text("exit status 1");
        // This text on the error stream is what tells a server that answered from one that did
        // not: the offline reply carries the same failure without it, and ends in UNREACHABLE
        // instead of NO_HOST_KEY.
        out.err = "# 127.0.0.1:" + std::to_string(p.port) + " SSH-2.0-OpenSSH_9.2\n";
      }
      return out;
    };
    p.host = "127.0.0.1";
    p.port = 1;  // nothing listens: a session after the pin fails at once
    p.user = "me";
  }

  // Without a fingerprint this asks for the keys to review; with one it approves the key that has
  // it.
  connectAtResult attempt(const std::string& fp = {}) { return connectAt(a.ssh, context(), p, fp, std::nullopt); }
  std::string pin() { return trustPath(a.data, checked(p).value); }
  bool pinned() {
    struct stat st {};
    return ::stat(pin().c_str(), &st) == 0;
  }

  // Declared before `a`, which is built from its path and so must also be destroyed first.
  testing::tempFolder data;
  app a{data.path()};
  profile p;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  std::vector<std::string> calls;
  bool offline = false, offersEd25519 = true, offersOthers = true;
  // An ssh-ed25519 key blob is 51 bytes long: 4 + 11 for the type name and 4 + 32 for the key. The
  // ECDSA line reuses the same bytes.
  const std::string key64 = base64Encode(std::string(51, 'k'));
};

TEST_F(firstContact, approvalsWithinFiveMinutesReuseOneScan) {
  auto first = attempt();
  ASSERT_TRUE(first.fault);
  EXPECT_EQ(first.fault->code, "VERIFY_HOST");
  ASSERT_EQ(first.keys.size(), 1u);
  EXPECT_EQ(first.keys[0].fingerprint, fingerprintOf(std::string(51, 'k')));
  // Exactly 300 seconds still reuses the scan; the one second added below is what makes it too
  // old.
  now += std::chrono::seconds(300);
  EXPECT_EQ(attempt("SHA256:wrong").fault->code, "VERIFY_HOST");
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_FALSE(pinned()) << "a fingerprint that matches no key pins nothing";
  now += std::chrono::seconds(1);
  EXPECT_EQ(attempt().fault->code, "VERIFY_HOST");
  EXPECT_EQ(calls.size(), 2u) << "an older scan is not reused";
}

TEST_F(firstContact, theApprovedKeyIsPinnedThenTheSessionRuns) {
  auto keys = attempt().keys;
  auto done = attempt(keys[0].fingerprint);
  ASSERT_TRUE(pinned());
  EXPECT_EQ(testing::readFile(pin()), "[127.0.0.1]:1 ssh-ed25519 " + key64 + "\n");
  struct stat st {};
  ::stat(pin().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(done.fault);  // nothing listens on port 1
  // The pin is written before the session starts, and a session that fails does not take it back.
  EXPECT_EQ(done.fault->code, "UNREACHABLE");
  EXPECT_TRUE(done.keys.empty());
  // With a pin nothing is scanned, whatever fingerprint is sent.
  now += std::chrono::hours(1);
  calls.clear();
  (void)attempt("SHA256:anything");
  EXPECT_TRUE(calls.empty());
}

TEST_F(firstContact, otherKeyTypesOnlyWhenNoEd25519) {
  offersEd25519 = false;
  auto r = attempt();
  EXPECT_EQ(calls, (std::vector<std::string>{"ed25519", "ecdsa,rsa"}));
  ASSERT_EQ(r.keys.size(), 1u);
  EXPECT_EQ(r.keys[0].kind, "ecdsa-sha2-nistp256");

  offersOthers = false;
  // Moves past the kept scan, so that both type lists are asked for again.
  now += std::chrono::hours(1);
  calls.clear();
  r = attempt();
  EXPECT_EQ(r.fault->code, "NO_HOST_KEY");
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_FALSE(a.ssh.backoff.paused(endpoint(checked(p).value))) << "not charged";
}

TEST_F(firstContact, anUnreachableServerIsChargedInTheBackoff) {
  offline = true;
  EXPECT_EQ(attempt().fault->code, "UNREACHABLE");
  EXPECT_EQ(attempt().fault->code, "RECONNECT_PAUSED");
  EXPECT_EQ(calls.size(), 1u) << "a paused server is not scanned";
}

TEST_F(firstContact, aMissingKeyscanIsMissingOpenSSH) {
  a.ssh.scans.keyscan = [](const context&, const profile&, const std::string&) {
    // `started` separates a program that could not be run from one that ran and failed, which is
    // reported as the server's fault.
    keyscanOutput out;
    out.started = false;
    out.failure = error::system(ENOENT, "exec: \"ssh-keyscan\"");
    return out;
  };
  EXPECT_EQ(attempt().fault->code, "SSH_MISSING");
}

TEST_F(firstContact, forgettingDropsTheKeptScans) {
  (void)attempt();
  request r;
  r.profile = p;
  response answer = forgetHostKey(a, context(), r);
  EXPECT_FALSE(answer.error);
  EXPECT_EQ(json_fields::encodeValue(answer.hostKeys), json::array());
  calls.clear();
  (void)attempt();
  // The clock has not moved, so a scan still kept would have answered without a new call.
  EXPECT_EQ(calls.size(), 1u) << "the next connection shows what the server offers now";

  r.profile.protocol = "ftp";
  EXPECT_EQ(forgetHostKey(a, context(), r).error->code, "INVALID_PROTOCOL");
  r.profile.protocol = "sftp";
  r.hostKeyId = std::string(63, 'a');
  EXPECT_EQ(forgetHostKey(a, context(), r).error->code, "INVALID_HOST_KEY");
}

}  // namespace
}  // namespace corvidel
