// The built-in demo server, through the engine's own client and through raw
// command lines: its commands, its caps, its folder kept as a root, and its
// refusal of every connection the engine did not dial itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "core/wipe.hpp"
#include "ftp/demo_server.hpp"
#include "system/rooted.hpp"
#include "ftp/ftp.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

using testing::tempFolder;

profile demoProfile(std::string protocol = "ftp") {
  profile p;
  p.protocol = std::move(protocol);
  p.host = " Demo.Corvidel.INVALID ";
  p.port = 21;
  p.user = "kiwi";
  return p;
}

// A control connection spoken line by line.
class rawSession {
 public:
  explicit rawSession(demoServer& demo, const context& ctx = context()) : demo_(demo), ctx_(ctx) {
    auto c = demo_.dial(ctx_);
    if (!c) {
      ADD_FAILURE() << c.failure().message();
      return;
    }
    conn_ = std::move(*c);
    conn_->setDeadline(netClock::now() + std::chrono::seconds(10));
    reader_ = std::make_unique<bufReader>(*conn_, 8192);
    greeting = reply();
  }
  void send(std::string_view line) { (void)conn_->write(std::string(line) + "\r\n"); }
  void sendRaw(std::string_view bytes) { (void)conn_->write(bytes); }
  ftpReply reply() { return ftpReadReply(*reader_); }
  ftpReply ask(std::string_view line) {
    send(line);
    return reply();
  }
  void signIn() {
    EXPECT_EQ(ask("USER kiwi").code, 331);
    EXPECT_EQ(ask("PASS kiwi").code, 230);
  }
  // EPSV, then the port.
  std::uint16_t passive() {
    ftpReply r = ask("EPSV");
    EXPECT_EQ(r.code, 229);
    auto p = epsvPortOf(r.text());
    return p;
  }
  static std::uint16_t epsvPortOf(const std::string& text) {
    auto open = text.find("|||");
    return static_cast<std::uint16_t>(std::stoi(text.substr(open + 3)));
  }
  std::string readAll(netStream& s) {
    std::string out;
    char buffer[65536];
    for (;;) {
      auto n = s.read(buffer, sizeof buffer);
      if (!n || *n == 0) return out;
      out.append(buffer, *n);
    }
  }
  tcpConn& conn() { return *conn_; }
  ftpReply greeting;

 private:
  demoServer& demo_;
  context ctx_;
  std::unique_ptr<tcpConn> conn_;
  std::unique_ptr<bufReader> reader_;
};

class DemoServer : public ::testing::Test {
 protected:
  std::unique_ptr<ftpClient> client(std::string protocol = "ftp") {
    auto c = openFTP(context(), demoProfile(protocol), "kiwi", nullptr, &demo);
    EXPECT_TRUE(c) << c.failure().code << " " << c.failure().title;
    return c ? std::move(*c) : nullptr;
  }
  tempFolder data;
  std::string folder = data.path() + "/demo-server";
  demoServer demo{folder};
};

TEST_F(DemoServer, SignInAndListTheSamples) {
  for (std::string protocol : {"ftp", "ftps"}) {
    auto c = client(protocol);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->tlsOn(), protocol == "ftps");
    auto l = c->list(context(), std::nullopt);
    ASSERT_TRUE(l) << l.failure().code;
    EXPECT_EQ(l->path, "/");
    std::vector<std::string> names;
    for (const auto& e : l->entries) names.push_back(e.name + (e.kind == "folder" ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"backups/", "config/", "photos/", "public_html/", "reports/",
                                               "README.txt"}));
    auto backups = c->list(context(), "/backups");
    ASSERT_TRUE(backups);
    ASSERT_EQ(backups->entries.size(), 2u);
    EXPECT_EQ(backups->entries[0].name, ".keep");
    EXPECT_EQ(backups->entries[1].name, "site-2026-10-31.zip");
    EXPECT_GT(backups->entries[1].size, 100u);
    EXPECT_EQ(backups->entries[1].modified, 1793439000);
    EXPECT_EQ(backups->entries[1].mode, 0644u);
  }
  // A wrong password is refused with the hint.
  auto wrong = openFTP(context(), demoProfile(), "nope", nullptr, &demo);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.failure().code, "LOGIN_REJECTED");
}

TEST_F(DemoServer, StaysInsideItsFolder) {
  rawSession probe(demo);  // seeds the folder
  ASSERT_EQ(probe.greeting.code, 220);
  ASSERT_EQ(::symlink("/etc", (folder + "/escape").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (folder + "/passwd").c_str()), 0);
  ASSERT_EQ(::symlink("../../", (folder + "/up").c_str()), 0);
  ASSERT_EQ(::symlink("README.txt", (folder + "/inside").c_str()), 0);

  probe.signIn();
  EXPECT_EQ(probe.ask("CWD ../../..").code, 250);
  EXPECT_EQ(probe.ask("PWD").text(), "\"/\" is the current folder");
  EXPECT_EQ(probe.ask("CWD /escape").code, 550);
  EXPECT_EQ(probe.ask("CWD up").code, 550);
  EXPECT_EQ(probe.ask("SIZE /passwd").code, 550);
  EXPECT_EQ(probe.ask("MDTM ../../etc/passwd").code, 550);
  EXPECT_EQ(probe.ask("SIZE inside").code, 213);  // a link that stays inside is followed
  EXPECT_EQ(probe.ask("RNFR /").code, 550);
  EXPECT_EQ(probe.ask("RMD /").code, 550);
  EXPECT_EQ(probe.ask("MKD ..").code, 550);

  auto c = client();
  ASSERT_TRUE(c);
  auto l = c->list(context(), std::nullopt);
  ASSERT_TRUE(l);
  for (const auto& e : l->entries) EXPECT_NE(e.name, "escape");  // links are not listed
  auto out = c->transferData(context(), "Download file", "RETR /passwd",
                             [](ftpDataStream&, const std::string&, bool) { return std::optional<problem>(); });
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->code, "FTP_550");
  auto listEscape = c->list(context(), "/escape");
  ASSERT_FALSE(listEscape);
  EXPECT_EQ(listEscape.failure().code, "FTP_550");
}

std::optional<problem> sendBytes(ftpDataStream& s, std::uint64_t n) {
  std::string block(1 << 20, 'x');
  while (n > 0) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, block.size()));
    if (auto e = s.write(std::string_view(block.data(), k))) return ftpProblem("Send file", 0, e);
    n -= k;
  }
  return std::nullopt;
}

TEST_F(DemoServer, LargestFile) {
  for (bool tls : {false, true}) {
    auto c = client(tls ? "ftps" : "ftp");
    ASSERT_TRUE(c);
    auto fits = c->transferData(context(), "Upload file", "STOR fits.bin",
                                [](ftpDataStream& s, const std::string&, bool) { return sendBytes(s, 209'715'200); });
    EXPECT_FALSE(fits.failure) << fits.failure->code;
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/fits.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 209'715'200);
    ::unlink((folder + "/fits.bin").c_str());

    auto over = c->transferData(context(), "Upload file", "STOR over.bin",
                                [](ftpDataStream& s, const std::string&, bool) { return sendBytes(s, 209'715'201); });
    ASSERT_TRUE(over.failure);
    EXPECT_EQ(over.failure->code, "FTP_552");
    EXPECT_NE(::stat((folder + "/over.bin").c_str(), &st), 0);
  }
}

TEST_F(DemoServer, FullTree) {
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (int i = 0; i < 5000; ++i) std::ofstream(folder + "/f" + std::to_string(i));
  rawSession s(demo);
  s.signIn();
  EXPECT_EQ(s.ask("MKD one-more").code, 550);
  s.passive();
  EXPECT_EQ(s.ask("STOR one-more").code, 553);
  ::unlink((folder + "/f0").c_str());
  EXPECT_EQ(s.ask("MKD one-more").code, 257);
}

TEST_F(DemoServer, OnlyItsOwnDialsGetIn) {
  rawSession s(demo);
  ASSERT_EQ(s.greeting.code, 220);
  auto server = s.conn().peer();
  ASSERT_TRUE(server);

  // Another program on this computer that finds the port gets nothing.
  auto stranger = dialTCP(context(), "127.0.0.1", server->port, std::chrono::seconds(5));
  ASSERT_TRUE(stranger);
  (*stranger)->setDeadline(netClock::now() + std::chrono::seconds(10));
  char byte;
  auto got = (*stranger)->read(&byte, 1);
  EXPECT_TRUE(!got || *got == 0);

  // Nor does one that races for a passive port; the engine's own data
  // connection still gets the listing.
  s.signIn();
  std::uint16_t port = s.passive();
  auto racer = dialTCP(context(), "127.0.0.1", port, std::chrono::seconds(5));
  ASSERT_TRUE(racer);
  s.send("NLST");
  EXPECT_EQ(s.reply().code, 150);
  (*racer)->setDeadline(netClock::now() + std::chrono::seconds(10));
  got = (*racer)->read(&byte, 1);
  EXPECT_TRUE(!got || *got == 0);
  auto data = demo.dialData(context(), "127.0.0.1", port, std::chrono::seconds(5));
  ASSERT_TRUE(data);
  (*data)->setDeadline(netClock::now() + std::chrono::seconds(10));
  EXPECT_NE(s.readAll(**data).find("README.txt\r\n"), std::string::npos);
  EXPECT_EQ(s.reply().code, 226);
}

TEST_F(DemoServer, BeforeSignIn) {
  {
    rawSession s(demo);
    EXPECT_EQ(s.ask("SYST").code, 215);
    EXPECT_EQ(s.ask("FEAT").lines.size(), 12u);
    EXPECT_EQ(s.ask("PROT P").code, 503);
    EXPECT_EQ(s.ask("USER kiwi").code, 331);
    ftpReply wrong = s.ask("PASS wrong");
    EXPECT_EQ(wrong.code, 530);
    EXPECT_EQ(wrong.text(), "Login incorrect: use kiwi / kiwi");
    // The first command outside the open ones ends the session.
    ftpReply refused = s.ask("GET / HTTP/1.1");
    EXPECT_EQ(refused.code, 530);
    EXPECT_TRUE(s.ask("NOOP").err);
  }
  {
    rawSession s(demo);
    s.send("NOOP " + std::string(5000, 'x'));  // an overlong line: no reply, the end
    EXPECT_TRUE(s.reply().err);
  }
  {
    // The login is a setting; another one turns the hint off.
    demo.setLogin([] { return demoLogin{"roaster", "beans"}; });
    rawSession s(demo);
    EXPECT_EQ(s.ask("USER kiwi").code, 331);
    EXPECT_EQ(s.ask("PASS kiwi").text(), "Login incorrect");
    EXPECT_EQ(s.ask("USER roaster").code, 331);
    EXPECT_EQ(s.ask("PASS beans").code, 230);
    demo.setLogin(nullptr);
  }
}

// Whether this process's writable memory holds the text, read through
// /proc/self/mem in slices. The text is given masked (each byte XOR 0x5A) so
// that the search itself never holds it; the buffer the slices are read into
// is left out of the scan, as reading it into itself would undo the mask.
// Mappings larger than any heap or stack of this test (a sanitizer's shadow
// memory) are passed over. Memory that cannot be read fails the test, never
// answers "no".
::testing::AssertionResult memoryHolds(const std::string& masked) {
  constexpr std::size_t largestRegion = std::size_t{1} << 30;
  constexpr std::size_t slice = std::size_t{1} << 20;
  std::ifstream maps("/proc/self/maps");
  int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0 || !maps) return ::testing::AssertionFailure() << "cannot read this process's memory";
  std::vector<char> chunk(slice + masked.size());
  const auto chunkFrom = reinterpret_cast<std::uintptr_t>(chunk.data());
  const auto chunkTo = chunkFrom + chunk.size();
  bool found = false;
  std::size_t scanned = 0;
  // Each slice starts a little before the last one ended, so a text across
  // the border is seen whole.
  auto scan = [&](std::uintptr_t from, std::uintptr_t to) {
    for (std::uintptr_t at = from; !found && at < to; at += slice) {
      const std::uintptr_t start = at > from + masked.size() ? at - masked.size() : from;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uintptr_t>(to, at + slice) - start);
      ssize_t n = ::pread(mem, chunk.data(), want, static_cast<off_t>(start));
      if (n <= 0) return;
      scanned += static_cast<std::size_t>(n);
      for (ssize_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(chunk[i] ^ 0x5A);
      found = std::search(chunk.begin(), chunk.begin() + n, masked.begin(), masked.end()) != chunk.begin() + n;
    }
  };
  for (std::string line; !found && std::getline(maps, line);) {
    std::uintptr_t from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' || perms[1] != 'w' ||
        to - from > largestRegion)
      continue;
    scan(from, std::min(to, std::max(from, chunkFrom)));
    scan(std::max(from, std::min(to, chunkTo)), to);
  }
  std::fill(chunk.begin(), chunk.end(), 0);
  ::close(mem);
  if (scanned == 0) return ::testing::AssertionFailure() << "no writable memory could be read";
  if (found) return ::testing::AssertionSuccess() << "the text is in memory";
  return ::testing::AssertionFailure() << "the text is in no writable memory";
}

std::string masked(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<char>(c ^ 0x5A);
  return out;
}

TEST(MemoryScan, FindsATextThatIsThere) {
  auto token = randomToken();
  ASSERT_TRUE(token);
  std::string planted = "planted-" + *token;
  const std::string sought = masked(planted);
  EXPECT_TRUE(memoryHolds(sought));
  wipe(planted);
  wipe(*token);
  EXPECT_FALSE(memoryHolds(sought));
}

struct passwordArrival {
  const char* name;
  bool inTwoReads;  // the line's first part waits in the server's buffer for the rest
};

void PrintTo(const passwordArrival& a, std::ostream* out) { *out << a.name; }

class passwordWipe : public DemoServer, public ::testing::WithParamInterface<passwordArrival> {};

TEST_P(passwordWipe, APasswordIsWipedOnceTheSessionReadIt) {
  rawSession s(demo);
  ASSERT_EQ(s.ask("USER kiwi").code, 331);
  // A password made here and sent from buffers the test wipes at once: only
  // the server's copies could be left. What is sought lies inside the first
  // part, away from the start of any block the line could be in (a freed
  // block keeps all but its first bytes, which the allocator takes for its
  // own list), and beyond the bytes a short second read overwrites.
  std::string sought;
  {
    auto token = randomToken();
    ASSERT_TRUE(token);
    sought = masked(std::string_view(*token).substr(16, 24));
    std::string first, second;
    first.reserve(64);
    second.reserve(64);
    first.append(GetParam().inTwoReads ? "NOOP\r\n" : "").append("PASS ").append(*token, 0, 40);
    second.append(*token, 40).append("\r\n");
    wipe(*token);
    if (GetParam().inTwoReads) {
      s.sendRaw(first);
      // The NOOP's answer: the server has read the first part and waits for
      // the rest of the PASS line.
      EXPECT_EQ(s.reply().code, 200);
      s.sendRaw(second);
    } else {
      first.append(second);
      s.sendRaw(first);
    }
    wipe(first);
    wipe(second);
  }
  EXPECT_EQ(s.reply().code, 530);
  EXPECT_EQ(s.ask("NOOP").code, 200);  // the session has gone past the PASS line
  EXPECT_FALSE(memoryHolds(sought)) << "a copy of the password was left in memory";
}

INSTANTIATE_TEST_SUITE_P(Arrivals, passwordWipe,
                         ::testing::Values(passwordArrival{"OneRead", false}, passwordArrival{"TwoReads", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DemoServer, CommandsAfterSignIn) {
  rawSession s(demo);
  s.signIn();
  auto upload = [&](const std::string& command, std::string_view bytes) {
    std::uint16_t port = s.passive();
    ftpReply started = s.ask(command);
    if (started.code == 150) {
      auto d = demo.dialData(context(), "127.0.0.1", port, std::chrono::seconds(5));
      EXPECT_TRUE(d);
      (void)(*d)->write(bytes);
      (*d)->close();
      EXPECT_EQ(s.reply().code, 226);
    }
    return started;
  };
  EXPECT_EQ(upload("STOU report.txt", "first").text(), "FILE: /report.txt");
  EXPECT_EQ(upload("STOU report.txt", "second").text(), "FILE: /report.txt.1");
  EXPECT_EQ(testing::readFile(folder + "/report.txt.1"), "second");

  testing::writeFile(folder + "/150.bin", std::string(100, 'a') + std::string(50, 'b'));
  std::uint16_t port = s.passive();
  EXPECT_EQ(s.ask("REST 100").code, 350);
  EXPECT_EQ(s.ask("RETR 150.bin").code, 150);
  auto d = demo.dialData(context(), "127.0.0.1", port, std::chrono::seconds(5));
  ASSERT_TRUE(d);
  (*d)->setDeadline(netClock::now() + std::chrono::seconds(10));
  EXPECT_EQ(s.readAll(**d), std::string(50, 'b'));
  EXPECT_EQ(s.reply().code, 226);

  EXPECT_EQ(s.ask("RETR 150.bin").code, 150);  // no EPSV first
  ftpReply noPort = s.reply();
  EXPECT_EQ(noPort.code, 425);
  EXPECT_EQ(noPort.text(), "Use EPSV or PASV first");

  EXPECT_EQ(s.ask("RNTO x").code, 503);
  EXPECT_EQ(s.ask("RNFR report.txt").code, 350);
  EXPECT_EQ(s.ask("RNTO report.txt.1").code, 553);  // never replaces
  EXPECT_EQ(s.ask("RNFR report.txt").code, 350);
  EXPECT_EQ(s.ask("RNTO reports/moved.txt").code, 250);
  EXPECT_EQ(s.ask("DELE reports").code, 550);
  EXPECT_EQ(s.ask("RMD reports").code, 550);  // not empty
  EXPECT_EQ(s.ask("CWD reports").code, 250);
  EXPECT_EQ(s.ask("DELE moved.txt").code, 250);
  EXPECT_EQ(s.ask("CDUP").code, 250);
  EXPECT_EQ(s.ask("MKD \"odd\" name").text(), "\"/\"\"odd\"\" name\" created");
  EXPECT_EQ(s.ask("RMD \"odd\" name").code, 250);
  EXPECT_EQ(s.ask("TYPE a").code, 200);
  EXPECT_EQ(s.ask("TYPE E").code, 504);
  EXPECT_EQ(s.ask("XYZW").code, 502);
  EXPECT_EQ(s.ask("QUIT").code, 221);
}

TEST_F(DemoServer, EmptiedFolderIsSeededAgain) {
  { rawSession first(demo); }
  auto root = rooted::open(folder);
  ASSERT_TRUE(root);
  ASSERT_FALSE(removeContents(root->fd()));
  ASSERT_TRUE(root->names()->empty());
  rawSession again(demo);
  EXPECT_EQ(again.greeting.code, 220);
  EXPECT_EQ(testing::readFile(folder + "/README.txt").substr(0, 36), "Welcome to the Corvidel demo server.");
}

}  // namespace
}  // namespace corvidel
