// The one-shot password server and the engine's password-helper mode, run
// as OpenSSH runs it: the built engine with the prompt as its argument.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "missing_peer.hpp"
#include "ssh/askpass.hpp"
#include "ssh/ssh_share.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

using testing::tempFolder;

class askpass : public ::testing::Test {
 protected:
  void SetUp() override {
    // A private control folder of this test's own.
    ::chmod(runtime.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }

  std::unique_ptr<askpassServer> start(std::string_view secret, std::string kind = "", int uses = 1,
                                       std::chrono::milliseconds life = askpassTimeout) {
    auto s = startAskpassFor(*runtimeFolder(), secret, std::move(kind), uses, life);
    EXPECT_TRUE(s) << s.failure().message();
    return s ? std::move(*s) : nullptr;
  }

  // The engine in helper mode, as OpenSSH starts it.
  testing::runResult helper(const askpassServer& s, const std::string& prompt,
                             std::string token = {}, std::string kind = "-") {
    std::vector<std::string> env{"CORVIDEL_ASKPASS=" + s.socket(),
                                 "CORVIDEL_ASKPASS_TOKEN=" + (token.empty() ? s.token() : token)};
    std::string k = kind == "-" ? s.kind() : kind;
    if (!k.empty()) env.push_back("CORVIDEL_ASKPASS_KIND=" + k);
    return testing::runProgram({CORVIDEL_ENGINE, prompt}, env);
  }

  // True while a socket bound to `path` exists, as the kernel lists them: a
  // password server's listener, watched without connecting to it.
  static bool listening(const std::string& path) {
    std::istringstream lines(testing::readFile("/proc/net/unix"));
    for (std::string line; std::getline(lines, line);)
      if (line.ends_with(" " + path)) return true;
    return false;
  }

  std::size_t socketsInFolder() {
    auto names = testing::runProgram({"ls", "-A", runtime / "corvidel"}).out;
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), '\n'));
  }

  tempFolder runtime;
};

TEST_F(askpass, servesTheSecretOnceWithALineFeed) {
  auto s = start("s3cret pass");
  ASSERT_TRUE(s);
  auto first = helper(*s, "corvpw@127.0.0.1's password: ");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "s3cret pass\n");
  EXPECT_EQ(first.err, "");
  auto second = helper(*s, "corvpw@127.0.0.1's password: ");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  s->close();
  EXPECT_EQ(socketsInFolder(), 0u);
  s->close();  // a second close does nothing
}

TEST_F(askpass, aWrongTokenGetsNothingAndUsesTheAnswer) {
  auto s = start("secret");
  ASSERT_TRUE(s);
  auto wrong = helper(*s, "Password:", std::string(48, '0'));
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(helper(*s, "Password:").status, 1);  // the one use is spent
}

TEST_F(askpass, tokenLineMustEndInOneLineFeed) {
  auto s = start("secret", "", 3);
  ASSERT_TRUE(s);
  auto ask = [&](const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, s->socket().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    [[maybe_unused]] auto w = ::write(fd, line.data(), line.size());
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
  };
  EXPECT_EQ(ask(s->token() + "\r\n"), "");
  EXPECT_EQ(ask(s->token() + "\nmore"), "");
  EXPECT_EQ(ask(s->token() + "\n"), "secret");
}

TEST_F(askpass, promptClasses) {
  struct caseRow {
    std::string prompt;
    bool password, passphrase;
  };
  for (const caseRow& row : std::vector<caseRow>{
           {"corvpw@127.0.0.1's password: ", true, false},
           {"Password:", true, false},
           {"PASSWORD:", false, false},
           {"Enter passphrase for key '/root/.ssh/id_ed25519': ", false, true},
           {"Enter passphrase (empty for no passphrase): ", false, true},
           {"Enter same passphrase again: ", false, true},
           {"Are you sure you want to continue connecting (yes/no/[fingerprint])? ", false, false},
       }) {
    EXPECT_EQ(isPasswordPrompt(row.prompt), row.password) << row.prompt;
    EXPECT_EQ(isPassphrasePrompt(row.prompt), row.passphrase) << row.prompt;
  }

  // A sign-in password never goes into a key's passphrase prompt, and the
  // refusal does not spend the answer.
  auto s = start("pw");
  ASSERT_TRUE(s);
  EXPECT_EQ(helper(*s, "Enter passphrase for key '/k': ").status, 1);
  EXPECT_EQ(helper(*s, "Password:").out, "pw\n");

  // A new key's passphrase is given only to passphrase prompts, twice.
  auto k = start("long passphrase", "passphrase", 2);
  ASSERT_TRUE(k);
  EXPECT_EQ(helper(*k, "corvpw@h's password: ").status, 1);
  EXPECT_EQ(helper(*k, "Enter passphrase (empty for no passphrase): ").out, "long passphrase\n");
  EXPECT_EQ(helper(*k, "Enter same passphrase again: ").out, "long passphrase\n");
  // Another kind than "passphrase" is refused.
  EXPECT_EQ(helper(*k, "Enter passphrase: ", "", "other").status, 1);
}

TEST_F(askpass, secretsOf1023BytesAreServedLongerOnesRefused) {
  const std::string longest(1023, 'p');
  auto s = start(longest);
  ASSERT_TRUE(s);
  EXPECT_EQ(helper(*s, "Password:").out, longest + "\n");
  s->close();

  for (const std::string& bad : {std::string(1024, 'p'), std::string("a\nb"), std::string("a\rb"),
                                 std::string("a\0b", 3), std::string()}) {
    auto refused = startAskpassFor(*runtimeFolder(), bad, "", 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure().message(), "unusable password");
  }
  EXPECT_EQ(socketsInFolder(), 0u);  // refused before any socket existed
}

TEST_F(askpass, aServerNobodyAsksEndsAfterItsLifetime) {
  // A safety limit far beyond the 100 ms given, and short of the default
  // lifetime, which a server that ignored its own would keep.
  constexpr auto endLimit = askpassTimeout / 2;
  auto s = start("secret", "", 1, std::chrono::milliseconds(100));
  ASSERT_TRUE(s);
  ASSERT_TRUE(listening(s->socket()));
  // Its end is its listener going; the socket file stays until close().
  auto until = std::chrono::steady_clock::now() + endLimit;
  while (listening(s->socket()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(listening(s->socket())) << "still listening after " << endLimit.count() << " s";
  EXPECT_EQ(helper(*s, "Password:").status, 1);
  EXPECT_EQ(socketsInFolder(), 1u);
  s->close();  // still removes the socket file
  EXPECT_EQ(socketsInFolder(), 0u);
}

TEST_F(askpass, anotherUserGetsNothingEvenWithTheToken) {
  if (::geteuid() != 0) CORVIDEL_PEER_MISSING("needs root to act as another user");
  auto s = start("secret", "", 2);
  ASSERT_TRUE(s);
  // Open the folders up, as a mistaken permission change would.
  ::chmod(runtime.path().c_str(), 0711);
  ::chmod((runtime / "corvidel").c_str(), 0711);
  ::chmod(s->socket().c_str(), 0666);
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, s->socket().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    std::string line = s->token() + "\n";
    // The server may already have closed: no SIGPIPE, and a failed send
    // just means nothing comes back.
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    [[maybe_unused]] auto w = ::write(result[1], &n, sizeof n);
    ::_exit(0);
  }
  ::close(result[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ssize_t got = -1;
  ASSERT_EQ(::read(result[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  ::close(result[0]);
  EXPECT_LE(got, 0);  // closed (or reset) without a byte
  EXPECT_EQ(helper(*s, "Password:").out, "secret\n");  // our own user still gets it
}

TEST_F(askpass, helperModeRefusalsPrintNothing) {
  auto none = testing::runProgram({CORVIDEL_ENGINE}, {"CORVIDEL_ASKPASS=/nowhere",
                                                      "CORVIDEL_ASKPASS_TOKEN=x"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out + none.err, "");
  auto gone = testing::runProgram({CORVIDEL_ENGINE, "Password:"},
                                  {"CORVIDEL_ASKPASS=" + (runtime / "gone"),
                                   "CORVIDEL_ASKPASS_TOKEN=x"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out + gone.err, "");
}

TEST_F(askpass, sshEnvironment) {
  ::setenv("SSH_ASKPASS", "/evil", 1);
  ::setenv("ssh_askpass_require", "never", 1);
  ::setenv("CORVIDEL_ASKPASS_KIND", "passphrase", 1);
  auto has = [](const std::vector<std::string>& env, std::string_view prefix) {
    return std::count_if(env.begin(), env.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  auto plain = sshEnv(nullptr);
  EXPECT_EQ(has(plain, "SSH_ASKPASS="), 0);
  EXPECT_EQ(has(plain, "ssh_askpass_require="), 0);
  EXPECT_EQ(has(plain, "CORVIDEL_ASKPASS_KIND="), 0);
  EXPECT_EQ(has(plain, "XDG_RUNTIME_DIR="), 1);

  auto s = start("pw");
  ASSERT_TRUE(s);
  auto env = sshEnv(s.get(), "/opt/corvidel-engine");
  ASSERT_GE(env.size(), 4u);
  std::vector<std::string> tail(env.end() - 4, env.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"SSH_ASKPASS=/opt/corvidel-engine",
                                            "SSH_ASKPASS_REQUIRE=force",
                                            "CORVIDEL_ASKPASS=" + s->socket(),
                                            "CORVIDEL_ASKPASS_TOKEN=" + s->token()}));
  EXPECT_EQ(s->token().size(), 48u);
  EXPECT_EQ(s->socket(), runtime / "corvidel/ap-" + s->socket().substr(s->socket().size() - 16));
  for (const char* v : {"SSH_ASKPASS", "ssh_askpass_require", "CORVIDEL_ASKPASS_KIND"}) ::unsetenv(v);
}

}  // namespace
}  // namespace corvidel
