// Profile rules, the error classes of OpenSSH's output, the back-off, the
// ssh command line pieces and host-key parsing: everything of the SSH client
// that works on values.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "api/app.hpp"
#include "ssh/askpass.hpp"
#include "ssh/backoff.hpp"
#include "servers/connections.hpp"
#include "core/digest.hpp"
#include "ssh/host_keys.hpp"
#include "system/atomic_file.hpp"
#include "core/profile.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "ssh/ssh_tools.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

using testing::tempFolder;

// The fields not set here keep their defaults; the tests set key, TLS mode and the ssh config
// switch afterwards where they need them.
profile make(std::string protocol, std::string host, std::string user, std::int64_t port = 22) {
  profile p;
  p.protocol = std::move(protocol);
  p.host = std::move(host);
  p.user = std::move(user);
  p.port = port;
  return p;
}

TEST(profileRules, checkedTable) {
  tempFolder t;
  // The key rules look at the disk, so the row for an accepted key needs a real file.
  testing::writeFile(t / "key", "k");
  struct caseRow {
    std::string name;
    profile in;
    std::string code;   // empty: accepted
    std::string title;  // checked when not empty
  };
  // These helpers take the profile by value and return the changed copy, so a row can be written
  // as a single expression.
  auto withKey = [](profile p, std::string key) {
    p.key = std::move(key);
    return p;
  };
  auto withConfig = [](profile p) {
    p.useSSHConfig = true;
    return p;
  };
  auto withTLS = [](profile p, std::string tls) {
    p.tls = std::move(tls);
    return p;
  };
  // Limits are tried from both sides: a user of 200 bytes passes and 201 fails, port 65535 passes
  // and 65536 fails. Some rules hang on the protocol: a blank in the user name is refused for SFTP
  // but not for FTP, a TLS mode is ignored for SFTP, and a key is dropped for FTP before its path
  // is looked at. The demo host is recognised in spite of capitals and blanks around it.
  std::vector<caseRow> rows{
      {"bracketed IPv6", make("", "  [FE80::1]  ", "me"), "", ""},
      {"IPv6 with zone", make("sftp", "fe80::1%eth0", "me"), "", ""},
      {"zone with a blank", make("sftp", "fe80::1%et h0", "me"), "INVALID_CONNECTION", ""},
      {"host beginning with a hyphen", make("sftp", "-oProxyCommand=x", "me"), "INVALID_CONNECTION", ""},
      {"host with a blank", make("sftp", "a b.example", "me"), "INVALID_CONNECTION", ""},
      {"empty host", make("sftp", "", "me"), "INVALID_CONNECTION", ""},
      {"user with at sign", make("sftp", "h.example", "me@site"), "", ""},
      {"SFTP user with a blank", make("sftp", "h.example", "my name"), "INVALID_CONNECTION", ""},
      {"FTP user with a blank", make("ftp", "h.example", "my name"), "", ""},
      {"user beginning with a hyphen", make("sftp", "h.example", "-me"), "INVALID_CONNECTION", ""},
      {"user of 201 bytes", make("ftp", "h.example", std::string(201, 'u')), "INVALID_CONNECTION", ""},
      {"user of 200 bytes", make("ftp", "h.example", std::string(200, 'u')), "", ""},
      {"user with a line feed", make("ftp", "h.example", "a\nb"), "INVALID_CONNECTION", ""},
      {"port 0", make("sftp", "h.example", "me", 0), "INVALID_CONNECTION", ""},
      {"port 65536", make("sftp", "h.example", "me", 65536), "INVALID_CONNECTION", ""},
      {"port 65535", make("sftp", "h.example", "me", 65535), "", ""},
      {"unknown protocol", make("scp", "h.example", "me"), "INVALID_PROTOCOL", "Choose a connection protocol"},
      {"ssh config on FTP", withConfig(make("ftp", "h.example", "me")), "SSH_CONFIG", ""},
      {"demo host over SFTP", make("sftp", " Demo.Corvidel.Invalid ", "kiwi"), "DEMO_FTP_ONLY", ""},
      {"bad TLS mode", withTLS(make("ftps", "h.example", "me"), "sometimes"), "INVALID_PROTOCOL",
       "Choose how FTPS starts encryption"},
      {"TLS mode ignored for SFTP", withTLS(make("sftp", "h.example", "me"), "sometimes"), "", ""},
      {"key beginning with a tilde", withKey(make("sftp", "h.example", "me"), "~/.ssh/id"), "KEY_PATH",
       "Enter the full path to your SSH key"},
      {"key holding ${", withKey(make("sftp", "h.example", "me"), "/home/${USER}/id"), "KEY_PATH",
       "This SSH key path cannot be used"},
      {"key with a control character", withKey(make("sftp", "h.example", "me"), "/a\x01"), "KEY_PATH",
       "This SSH key path cannot be used"},
      {"missing key", withKey(make("sftp", "h.example", "me"), t / "none"), "KEY_PATH",
       "The SSH key was not found"},
      {"key that is a folder", withKey(make("sftp", "h.example", "me"), t.path()), "KEY_PATH",
       "The SSH key was not found"},
      {"existing key", withKey(make("sftp", "h.example", "me"), " " + (t / "key") + " "), "", ""},
      {"key dropped for FTP", withKey(make("ftp", "h.example", "me"), "~/bad"), "", ""},
  };
  for (const caseRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = checked(row.in);
    if (row.code.empty()) {
      // The message is evaluated only when the expectation fails, and then there is a fault to
      // read the code from.
      EXPECT_FALSE(c.fault) << c.fault->code;
    } else {
      ASSERT_TRUE(c.fault);
      EXPECT_EQ(c.fault->code, row.code);
      EXPECT_EQ(c.fault->stage, "Connection details");
      if (!row.title.empty()) {
        EXPECT_EQ(c.fault->title, row.title);
      }
    }
  }
}

TEST(profileRules, normalisation) {
  // Blanks and brackets around the host go away and its letters become lower case; an empty
  // protocol becomes "sftp".
  auto c = checked(make("", "  [FE80::1]  ", " me "));
  EXPECT_EQ(c.value.host, "fe80::1");
  EXPECT_EQ(c.value.user, "me");
  EXPECT_EQ(c.value.protocol, "sftp");
  profile ftp = make("ftp", "h.example", "me");
  ftp.key = "/k";
  ftp.tls = "explicit";
  // FTP uses neither a key nor a TLS mode, so checked clears both; values left over from another
  // protocol cannot travel on in the profile.
  c = checked(ftp);
  EXPECT_EQ(c.value.key, "");
  EXPECT_EQ(c.value.tls, "");
}

TEST(profileRules, signatureSameSessionAndEndpoint) {
  // The two profiles are written differently on purpose: signature has to normalise them itself,
  // since neither went through checked here.
  profile a = make("", " Example.COM ", "me", 2222);
  profile b = make("sftp", "example.com", " me", 2222);
  EXPECT_EQ(signature(a), signature(b));
  // The fields are joined by NUL bytes: 4 + 1 + 11 + 1 + 4 + 1 + 2 = 24. The length must be given,
  // or the string would end at the first NUL. The separator before the port is written \000
  // because an octal escape takes up to three digits and would swallow digits of 2222.
  EXPECT_EQ(signature(a), std::string("sftp\0example.com\0002222\0me", 24));
  b.useSSHConfig = true;
  EXPECT_NE(signature(a), signature(b));
  b.useSSHConfig = false;
  // Key and password are not part of the signature, so changing them leaves it equal; the ssh
  // config switch above does change it.
  b.key = "/other";
  b.password = "pw";
  EXPECT_EQ(signature(a), signature(b));

  // The first profile leaves the TLS mode empty, which is not the same session as an implicit one.
  profile f1 = make("ftps", "h", "u"), f2 = f1;
  f2.tls = "implicit";
  EXPECT_FALSE(sameSession(f1, f2));
  EXPECT_TRUE(sameSession(f1, f1));

  // On port 22 the host stands alone, even an IPv6 address; another port gives the bracketed form
  // with the port behind it, as known_hosts files write it.
  EXPECT_EQ(endpoint(make("sftp", "h.example", "u", 22)), "h.example");
  EXPECT_EQ(endpoint(make("sftp", "h.example", "u", 2222)), "[h.example]:2222");
  EXPECT_EQ(endpoint(make("sftp", "fe80::1", "u", 22)), "fe80::1");
}

// Error output captured from OpenSSH 9.2 against the test sshd (with
// LogLevel=ERROR, as sessions run).
TEST(connectionIssueTable, realOpenSSHTexts) {
  // "ended" says that the time limit stopped the program, "password" that a password was supplied
  // for the attempt.
  struct caseRow {
    std::string name;
    std::string text;
    bool ended, password;
    std::string code;
  };
  // This text also contains "Host key verification failed", like the unknown host below; both
  // belong to HOST_KEY_REJECTED.
  const std::string changed =
      "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n@    WARNING: REMOTE HOST "
      "IDENTIFICATION HAS CHANGED!     @\r\n@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@"
      "@@@@\r\nIT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\r\nSomeone could be "
      "eavesdropping on you right now (man-in-the-middle attack)!\r\nIt is also possible that a "
      "host key has just been changed.\r\nThe fingerprint for the ED25519 key sent by the remote "
      "host is\nSHA256:03maDUoZ+moRmccUW2FbEfwfaC7ubUx/pWnfmZ/HiPM.\r\nPlease contact your system "
      "administrator.\r\nAdd correct host key in /tmp/tmp.i8xoYeUWBP/badpin to get rid of this "
      "message.\r\nOffending ED25519 key in /tmp/tmp.i8xoYeUWBP/badpin:1\r\n  remove with:\r\n  "
      "ssh-keygen -f \"/tmp/tmp.i8xoYeUWBP/badpin\" -R \"[127.0.0.1]:42301\"\r\nHost key for "
      "[127.0.0.1]:42301 has changed and you have requested strict checking.\r\nHost key "
      "verification failed.\r\n";
  // The methods in brackets are those the server still offers. "password" among them is what makes
  // a missing password worth asking for.
  const std::string denied = "corvpw@127.0.0.1: Permission denied (publickey,password).\r\n";
  // The same refusal gives LOGIN_REJECTED when a password was sent and PASSWORD_REQUIRED when none
  // was. If the server offers just publickey, a password would not help, so the answer is
  // LOGIN_REJECTED even without one. With no text at all, the ended flag alone leads to
  // UNREACHABLE.
  std::vector<caseRow> rows{
      {"refused", "ssh: connect to host 127.0.0.1 port 1: Connection refused\r\n", false, false,
       "UNREACHABLE"},
      {"unknown host",
       "No ED25519 host key is known for [127.0.0.1]:42301 and you have requested strict "
       "checking.\r\nHost key verification failed.\r\n",
       false, false, "HOST_KEY_REJECTED"},
      {"timeout", "Connection timed out during banner exchange\r\n", false, false, "UNREACHABLE"},
      {"cannot resolve",
       "ssh: Could not resolve hostname nosuch.invalid: Name or service not known\r\n", false,
       false, "UNREACHABLE"},
      {"bad password", denied, false, true, "LOGIN_REJECTED"},
      {"no password given", denied, false, false, "PASSWORD_REQUIRED"},
      {"key refused, key-only server",
       "corvkey@127.0.0.1: Permission denied (publickey).\r\n", false, false, "LOGIN_REJECTED"},
      {"missing subsystem", "subsystem request failed on channel 0\r\n", false, false, "SUBSYSTEM"},
      {"changed key", changed, false, true, "HOST_KEY_REJECTED"},
      {"killed by the time limit", "", true, false, "UNREACHABLE"},
      {"anything else", "kex_exchange_identification: read: Connection reset by peer\r\n", false,
       false, "SESSION_FAILED"},
  };
  for (const caseRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(connectionIssue(row.text, row.ended, row.password).code, row.code);
  }
  // Several causes share the code UNREACHABLE, so the title has to name the particular one.
  EXPECT_EQ(connectionIssue(rows[0].text, false, false).title, "The server refused the connection");
  problem p = connectionIssue(denied, false, true);
  EXPECT_EQ(p.stage, "Sign in");
  EXPECT_EQ(p.next, "Check your username and password, then try again.");
}

TEST(backoffTest, doublingWithAnInjectedClock) {
  connectionBackoff b;
  // The lambda below reads this variable by reference, so adding to it moves the back-off's clock
  // without any real waiting.
  auto now = connectionBackoff::clock::time_point{} + std::chrono::hours(1);
  b.setClock([&] { return now; });
  const std::string ep = "[h.example]:2222";
  EXPECT_FALSE(b.paused(ep));
  // Reads the seconds out of the advice shown to the user: from "waits 15 s before" it takes the
  // text after "waits " (6 characters) up to " s before", here "15". It returns an empty string
  // when there is no pause, so that the list comparison fails instead of a null being read.
  auto waitOf = [&] {
    auto p = b.paused(ep);
    EXPECT_TRUE(p);
    if (!p) return std::string();
    EXPECT_EQ(p->code, "RECONNECT_PAUSED");
    EXPECT_EQ(p->stage, "Reach server");
    auto at = p->next.find("waits ");
    return p->next.substr(at + 6, p->next.find(" s before") - at - 6);
  };
  std::vector<std::string> waits;
  // Each failure doubles the pause, 15, 30, 60, 120, and 120 is the most. The 200 seconds outlast
  // even that. A pause that has run out does not reset the count, otherwise every entry would be
  // 15.
  for (int i = 0; i < 6; ++i) {
    b.failed(ep);
    waits.push_back(waitOf());
    now += std::chrono::seconds(200);  // every pause has passed
    EXPECT_FALSE(b.paused(ep));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"15", "30", "60", "120", "120", "120"}));

  // A success clears the count, so the next failure starts at 15 seconds again and not at 120.
  b.succeeded(ep);
  b.failed(ep);
  now += std::chrono::milliseconds(500);
  EXPECT_EQ(waitOf(), "15");  // 14.5 s left: halves round up
  // 500 + 14,200 ms have passed of 15,000. Plain rounding of the 0.3 seconds left would say 0, but
  // while the pause lasts the text names at least 1.
  now += std::chrono::milliseconds(14200);
  EXPECT_EQ(waitOf(), "1");  // 0.3 s left
  EXPECT_FALSE(b.paused("[h.example]:2223"));  // another port, another back-off
}

TEST(sshCommand, knownHostsOption) {
  EXPECT_EQ(*knownHostsOption("/data/host-ab"), "UserKnownHostsFile=\"/data/host-ab\"");
  // ssh reads the value again by its own rules: a percent sign begins a token there, so it is
  // doubled, and quotes and backslashes get a backslash. The blank needs no escape because the
  // whole path stands in quotes.
  EXPECT_EQ(*knownHostsOption("/my data/100%/\"q\"\\x"),
            "UserKnownHostsFile=\"/my data/100%%/\\\"q\\\"\\\\x\"");
  // A path holding ${ or a line feed gives no option at all, as ssh would expand the first and a
  // configuration line cannot hold the second.
  EXPECT_FALSE(knownHostsOption("/home/${USER}/pin"));
  EXPECT_FALSE(knownHostsOption("/a\nb"));
}

TEST(sshCommand, passwordPromptReplacesBatchMode) {
  // BatchMode=yes forbids ssh to ask for a password. It is replaced where it stands and the new
  // options follow directly after it, so the options around it keep their values and order. A
  // single prompt means that a wrong password is tried once.
  std::vector<std::string> args{"-F", "none", "-o", "BatchMode=yes", "-o", "X=y"};
  allowPasswordPrompt(args);
  EXPECT_EQ(args, (std::vector<std::string>{"-F", "none", "-o", "BatchMode=no", "-o",
                                            "PreferredAuthentications=publickey,password,keyboard-interactive",
                                            "-o", "NumberOfPasswordPrompts=1", "-o", "X=y"}));
}

TEST(sshTools, errorOutputIsCappedAndTheChildNeverBlocks) {
  toolOptions o;
  // Without this the error output would not be collected in r.err.
  o.captureErr = true;
  // 100 KiB of error output; a child blocked on a full pipe would never end.
  auto r = runTool(context(), {"sh", "-c", "head -c 102400 /dev/zero | tr '\\0' e >&2; exit 3"}, o);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 3);
  // Of the 102,400 bytes exactly sshErrorKept remain. The rest must still be read and thrown away,
  // since a pipe holds just 64 KiB by default on Linux and the script could not reach its exit 3.
  EXPECT_EQ(r.err.size(), sshErrorKept);
}

TEST(sshTools, aToolIsKilledWhenItsLimitEnds) {
  toolOptions o;
  o.limit = std::chrono::milliseconds(100);
  auto r = runTool(context(), {"sleep", "30"}, o);
  // A killed tool has no exit status of its own, so exited is false and ok() with it.
  EXPECT_FALSE(r.exited);
  EXPECT_FALSE(r.ok());
  // A program that cannot be found is reported through startError, which keeps it apart from one
  // that ran and failed.
  auto missing = runTool(context(), {"corvidel-no-such-tool"}, o);
  EXPECT_TRUE(missing.startError);
}

// A child whose input closed may never end by itself (an ssh whose server
// stopped answering waits for a channel close that never comes): it is
// asked to end, and killed when it will not, and reaped either way.
TEST(sshTools, aChildThatOutlivesItsInputIsAskedToEndThenKilled) {
  struct child {
    std::string name;
    std::vector<std::string> argv;
    bool byItself;
  };
  // cat ends at the end of its input. sleep does not read its input but ends on SIGTERM. An
  // ignored signal stays ignored across exec, so the third sleep can be stopped only by SIGKILL.
  const std::vector<child> cases = {
      {"ends with its input", {"cat"}, true},
      {"ends when asked", {"sleep", "60"}, false},
      {"ignores the request", {"sh", "-c", "trap '' TERM; exec sleep 60"}, false},
  };
  for (const child& c : cases) {
    SCOPED_TRACE(c.name);
    spawnOptions so;
    so.pipeStdin = true;
    auto spawned = childProcess::spawn(c.argv, so);
    ASSERT_TRUE(spawned) << spawned.failure().message();
    childProcess& p = *spawned;
    childWatch watch(p, context());
    // Closing our end of the pipe is what gives the child its end of input. It must come before
    // end(), or cat would go on waiting and would not count as ending by itself.
    p.in().reset();
    // end() waits for the child, so it runs in a thread of its own and the test can report a wait
    // that takes too long. The 200 ms are the time granted to the child.
    auto ended = std::async(std::launch::async, [&] { return watch.end(std::chrono::milliseconds(200)); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the child was never ended";
    // The result is true only for the child that ended within its time without being asked.
    EXPECT_EQ(ended.get(), c.byItself);
    EXPECT_TRUE(p.reaped());
  }
}

TEST(hostKeyParsing, keyscanOutput) {
  tempFolder t;
  ASSERT_EQ(testing::runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", t / "k"}).status, 0);
  std::string pub = testing::readFile(t / "k.pub");
  // A public key line is type, blob and comment, separated by single blanks; the two cuts leave
  // the blob.
  std::string blob64 = pub.substr(pub.find(' ') + 1);
  blob64 = blob64.substr(0, blob64.find(' '));
  auto printed = testing::runProgram({"ssh-keygen", "-l", "-E", "sha256", "-f", t / "k.pub"}).out;
  std::string fp = printed.substr(printed.find("SHA256:"), 50);

  // Each refused line breaks one rule, so one bad line must not end the parsing: the last line is
  // good again and has to be found. It also uses a tab as separator.
  std::string out = "# 127.0.0.1:22 SSH-2.0-OpenSSH_9.2\n"
                    "[h]:2222 ssh-ed25519 " + blob64 + "\n"
                    "[h]:2222 ssh-dss " + blob64 + "\n"          // a type we do not take
                    "[h]:2222 ssh-rsa c2hvcnQ=\n"                 // too short a blob
                    "[h]:2222 ssh-ed25519 not*base64\n"
                    "[h]:2222 ssh-ed25519 " + blob64 + " extra\n" // four fields
                    "h ecdsa-sha2-nistp256\t" + blob64 + "\n";
  auto keys = parseKeyscan(out);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].kind, "ssh-ed25519");
  EXPECT_EQ(keys[0].fingerprint, fp);
  EXPECT_EQ(keys[0].fingerprint.size(), 50u);
  EXPECT_EQ(keys[0].publicKey, blob64);
  // The blob of this line is the ed25519 one. The type is taken from the field in front of it, so
  // parsing does not compare it with the type inside the blob.
  EXPECT_EQ(keys[1].kind, "ecdsa-sha2-nistp256");
}

TEST(hostKeyParsing, pinFiles) {
  tempFolder t;
  const std::string blob64 = base64Encode(std::string(32, 'k'));
  const std::string ep = "[h.example]:2222";
  // A pin file is named after the SHA-256 of its endpoint in hex, so the name can be worked out
  // again from the content.
  const std::string id = sha256Hex(ep);
  // The comment line and the empty line must be skipped, and the key found on the third.
  testing::writeFile(t / ("host-" + id), "# comment\n\n" + ep + " ssh-ed25519 " + blob64 + "\n", 0600);
  pinnedHost p = readPin(t.path(), id);
  EXPECT_EQ(p.endpoint, ep);
  EXPECT_EQ(p.kind, "ssh-ed25519");
  // The fingerprint is taken over the decoded bytes, not over their base64 text.
  EXPECT_EQ(p.fingerprint, fingerprintOf(std::string(32, 'k')));

  const std::string other = sha256Hex("elsewhere");
  // The content is the same valid line, but its endpoint does not hash to the name of this file.
  // readPin then leaves the endpoint empty and still reports the key, so a caller must check the
  // endpoint before it relies on the pin.
  testing::writeFile(t / ("host-" + other), ep + " ssh-ed25519 " + blob64 + "\n", 0600);
  EXPECT_EQ(readPin(t.path(), other).endpoint, "");  // names another endpoint than its file
  EXPECT_EQ(readPin(t.path(), other).kind, "ssh-ed25519");

  const std::string garbled = sha256Hex("garbled");
  testing::writeFile(t / ("host-" + garbled), "nonsense\n", 0600);
  // Content that cannot be parsed is no error: the id comes back with an empty fingerprint, so the
  // entry can still be named.
  pinnedHost g = readPin(t.path(), garbled);
  EXPECT_EQ(g.id, garbled);
  EXPECT_EQ(g.fingerprint, "");

}

TEST(hostKeyParsing, pinsAreWrittenOnceAndPrivately) {
  tempFolder t;
  // The function returns an error or nothing, so false means that the file was written.
  EXPECT_FALSE(writeFileExclusive(t / "pin", "first\n"));
  struct stat st {};
  ASSERT_EQ(::stat((t / "pin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = writeFileExclusive(t / "pin", "second\n");
  ASSERT_TRUE(again);
  // The second write must fail because the file exists, and the first pin must survive it; a
  // changed host key can therefore not overwrite the known one.
  EXPECT_TRUE(again->is(EEXIST));
  EXPECT_EQ(testing::readFile(t / "pin"), "first\n");
}

TEST(controlFolder, unsafeFoldersAreRefusedNeverRepaired) {
  tempFolder t;
  // A folder that does not exist is created, with mode 0700 whatever the umask, and passes; the
  // result is empty when there is no problem.
  EXPECT_FALSE(checkRuntimeFolder(t / "fresh"));
  struct stat st {};
  ASSERT_EQ(::lstat((t / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ::mkdir((t / "open").c_str(), 0755);
  ::chmod((t / "open").c_str(), 0755);
  ::mkdir((t / "real").c_str(), 0700);
  ::symlink("real", (t / "link").c_str());
  testing::writeFile(t / "file", "");
  ::mkdir((t / "theirs").c_str(), 0700);
  // Giving a folder to another user needs root, so the test stops here when it runs without that
  // right.
  ASSERT_EQ(::chown((t / "theirs").c_str(), 65534, 65534), 0);
  // Each entry breaks a different rule: "open" lets others in, "link" points to a private folder
  // but is itself a link, "file" is no folder, and "theirs" has the right mode but another owner.
  for (const char* name : {"open", "link", "file", "theirs"}) {
    auto e = checkRuntimeFolder(t / name);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->message(), "unsafe ssh control folder");
  }
  ASSERT_EQ(::stat((t / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // left as it was
}

TEST(controlFolder, runtimeFolderOnlyWhenItIsOurOwn) {
  tempFolder t;
  ::chmod(t.path().c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", t.path().c_str(), 1);
  // The variable names a private folder of ours, so a folder of our own is made inside it.
  auto d = runtimeFolder();
  ASSERT_TRUE(d) << d.failure().message();
  EXPECT_EQ(*d, t / "corvidel");

  ::chmod(t.path().c_str(), 0755);  // not private: the /tmp folder instead
  // The user id in the /tmp name keeps the folders of different users apart.
  d = runtimeFolder();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "/tmp/corvidel-" + std::to_string(::geteuid()));

  ::chmod(t.path().c_str(), 0700);
  ::chmod((t / "corvidel").c_str(), 0755);  // ours, but its folder was opened up
  // The parent is private again, so it is chosen, but the folder inside has mode 0755. That is an
  // error and not a reason to fall back to /tmp, and the mode is not put right.
  d = runtimeFolder();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.failure().message(), "unsafe ssh control folder");
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace corvidel
