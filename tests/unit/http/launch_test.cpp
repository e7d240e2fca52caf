// The one-time launch link.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/app.hpp"
#include "http/http_server.hpp"
#include "http/launch.hpp"
#include "api/routes.hpp"
#include "missing_peer.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

TEST(LaunchCode, OneRedeemWinsARace) {
  // A race may not show in a single run, so it is repeated with a fresh code each time.
  for (int round = 0; round < 50; ++round) {
    launchCode code;
    auto c = code.issue(std::chrono::seconds(60));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), 32u);
    std::atomic<int> wins{0};
    std::vector<std::thread> racers;
    // The threads hold references to code, c and wins, so all of them must be joined before the
    // round ends.
    for (int i = 0; i < 8; ++i) racers.emplace_back([&] { wins += code.redeem(*c) ? 1 : 0; });
    for (auto& t : racers) t.join();
    EXPECT_EQ(wins, 1);
  }
}

TEST(LaunchCode, WrongCodeLeavesTheRealOneAndExpiryUsesItUp) {
  auto now = std::chrono::system_clock::now();
  // The clock is read through a reference to now, so the test moves time by changing the variable
  // and never has to sleep.
  launchCode code([&] { return now; });
  auto c = code.issue(std::chrono::seconds(60));
  ASSERT_TRUE(c);
  std::string wrong = *c;
  // Changes one character to something it surely was not, keeping the length, so that only the
  // content can cause the refusal.
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(code.redeem(wrong));
  EXPECT_FALSE(code.redeem(""));
  // The right code with one more character must fail, so matching a prefix is not enough.
  EXPECT_FALSE(code.redeem(*c + "0"));
  // At 59 of 60 seconds the code is still good, and the three wrong offers have not used it up.
  now += std::chrono::seconds(59);
  EXPECT_TRUE(code.redeem(*c));
  EXPECT_FALSE(code.redeem(*c));  // used

  // The same object can issue again after its earlier code was used.
  auto late = code.issue(std::chrono::seconds(60));
  ASSERT_TRUE(late);
  // At exactly 60 seconds the code has already expired: the end of the lifetime is not part of it.
  now += std::chrono::seconds(60);
  EXPECT_FALSE(code.redeem(*late));  // expired, and used up by that offer
  // The clock goes back to 30 seconds after issue, well within the lifetime. The refusal that
  // follows shows that the late offer removed the code.
  now -= std::chrono::seconds(30);
  EXPECT_FALSE(code.redeem(*late));
}

// An engine state serving the routes, with an outstanding launch code.
class launching : public ::testing::Test {
 protected:
  // The order matters. Listening comes first because the origin and the routes need the address,
  // and the engine is filled in before the thread starts, since requests are answered from it on
  // that thread.
  void SetUp() override {
    auto s = httpServer::listenLoopback();
    ASSERT_TRUE(s);
    server = std::move(*s);
    // A fixed token makes the redirect after a successful launch easy to compare.
    engine.token = std::string(48, 'c');
    engine.origin = "http://" + server->address();
    engine.launch = std::make_unique<launchCode>();
    auto c = engine.launch->issue(std::chrono::seconds(60));
    ASSERT_TRUE(c);
    code = *c;
    serving = std::thread([this] { (void)server->serve(routes(engine, server->address())); });
  }
  // Runs even when an ASSERT ended SetUp early, hence the two checks. The stop must come before
  // the join, which would otherwise wait for a server that never ends, and a thread left unjoined
  // would terminate the program when destroyed.
  void TearDown() override {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }
  // Uses a new client for each request and sends the server's own address as Host, so a refusal
  // comes from the method, the target or the extra headers.
  std::optional<httpReply> send(const std::string& method, const std::string& target,
                                std::vector<std::pair<std::string, std::string>> extra = {}) {
    httpClient c(server->port());
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", server->address()}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return c.exchange(method, target, headers);
  }
  std::optional<httpReply> get(const std::string& target, std::vector<std::pair<std::string, std::string>> extra = {}) {
    return send("GET", target, std::move(extra));
  }

  app engine;
  std::unique_ptr<httpServer> server;
  std::thread serving;
  std::string code;
};

// The status of a request sent by a process of the user `nobody`; 0 when
// no answer came.
int statusFromAnotherUser(std::uint16_t port, const std::string& request) {
  // The child sends the start of the reply back through this pipe, since it shares no memory with
  // the parent after the fork.
  int out[2];
  if (::pipe(out) != 0) return 0;
  // Filled in before the fork, so the child has little left to do but make system calls.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe after a fork of a threaded process.
    ::close(out[0]);
    ::alarm(10);
    // The group goes first: once the process has given up root it may no longer change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(4);
    char line[16];
    // Sixteen bytes are enough, as "HTTP/1.1 303" takes twelve. If no answer comes, the alarm set
    // above ends the child, which also ends the parent's wait.
    ssize_t n = ::read(fd, line, sizeof line);
    if (n > 0) (void)!::write(out[1], line, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[16];
  // Reads until end of file, which comes once the child is gone. The parent had to close its own
  // write end first, or this loop would never finish.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The status is the three digits after the nine characters of "HTTP/1.1 ", so fewer than twelve
  // bytes cannot hold one and count as no answer.
  return got.size() >= 12 && got.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(got.substr(9, 3)) : 0;
}

TEST_F(launching, TheLaunchPagesNavigationRedeemsAndNothingElseFromAnotherSite) {
  const std::string target = "/launch?code=" + code;
  struct row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Each row differs from the accepted combination of cross-site, navigate and document in at
  // least one header. They run first with the real code, so the success below also shows that
  // refusals leave it usable.
  const row refused[] = {
      {"a fetch", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}}},
      {"a frame", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}},
      {"an image", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}},
      {"same site", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}},
  };
  for (const auto& r : refused) EXPECT_EQ(get(target, r.headers)->status, 403) << r.what;
  // What the browser sends when the launch page (a local file) moves on.
  auto page = get(target, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                           {"Sec-Fetch-Dest", "document"}});
  EXPECT_EQ(page->status, 303);
  // The token stands after the #, a part of the address that browsers keep to themselves and do
  // not send to the server.
  EXPECT_EQ(page->header("location"), "/#" + engine.token);
}

TEST_F(launching, ARequestOfAnotherUserIsRefusedAndLeavesTheCode) {
  // Only root may switch to another user, which the child has to do before it connects.
  if (::geteuid() != 0) CORVIDEL_PEER_MISSING("needs root to act as another user");
  // Written out by hand because the child cannot use the HTTP client after the fork.
  const std::string request =
      "GET /launch?code=" + code + " HTTP/1.1\r\nHost: " + server->address() + "\r\nConnection: close\r\n\r\n";
  // Any HTTP reply, even a 403, would give a status other than 0 here.
  EXPECT_EQ(statusFromAnotherUser(server->port(), request), 0) << "another user's connection is closed unanswered";
  EXPECT_EQ(get("/launch?code=" + code)->status, 303) << "the code was not used up";
}

TEST(LaunchPage, TheCodeStandsOnNoCommandLine) {
  tempFolder data, bin, record, runtime;
  ::chmod(runtime.path().c_str(), 0700);
  // The browser: records what it was given, then stays so its command line can be read.
  writeFile(bin / "xdg-open",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$RECORD/args\"\ncp \"$1\" \"$RECORD/page.html\"\n"
            "stat -c '%a %u' \"$1\" > \"$RECORD/mode\"\necho $$ > \"$RECORD/pid\"\nexec sleep 30\n",
            0755);
  // The test's folder comes first, so its xdg-open is found before an installed one, while the
  // script still finds cp, stat and sleep in the system folders.
  auto env = environmentWith(currentEnvironment(), "PATH", bin.path() + ":/usr/bin:/bin");
  env = environmentWith(env, "RECORD", record.path());
  env = environmentWith(env, "XDG_RUNTIME_DIR", runtime.path());
  engineProcess engine(data.path(), {}, env, /*opensBrowser=*/true);
  ASSERT_TRUE(engine.started());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The script writes pid after the other records, so args, page.html and mode are complete once
  // it exists. Its exec keeps the process number, so the pid is that of the sleeping process.
  while (!std::filesystem::exists(record / "pid") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(record / "pid")) << "the browser was not started";
  const pid_t browser = std::stoi(readFile(record / "pid"));

  const std::string args = readFile(record / "args");
  // The browser is handed the path of a page in the runtime folder, and the link with the code
  // stands inside that page. The rfind from position 0 tests for a prefix.
  EXPECT_EQ(args.rfind(runtime / "corvidel/launch-", 0), 0u) << args;
  // The page holds a usable code, so only its owner may read it.
  EXPECT_EQ(readFile(record / "mode"), "600 " + std::to_string(::geteuid()) + "\n");
  const std::string page = readFile(record / "page.html");
  const std::string marker = engine.origin() + "/launch?code=";
  auto at = page.find(marker);
  ASSERT_NE(at, std::string::npos) << page;
  const std::string code = page.substr(at + marker.size(), 32);
  // Makes sure that a code was really cut out of the page. With some other text the search below
  // would find nothing and pass without having tested anything.
  ASSERT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Every process's command line, the engine's and the browser's among them.
  for (const auto& p : std::filesystem::directory_iterator("/proc")) {
    const std::string name = p.path().filename();
    // In /proc the folders named by digits alone are the processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read. The text is then empty, which passes.
    std::ifstream in(p.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(cmdline.find(code), std::string::npos) << "process " << name;
  }
  ::kill(browser, SIGKILL);

  httpClient c(engine.port());
  // Redeeming the code after the search proves that the text searched for was the live code.
  auto redeemed = c.exchange("GET", "/launch?code=" + code, {{"Host", engine.host()}, {"Sec-Fetch-Site", "none"}});
  ASSERT_TRUE(redeemed);
  EXPECT_EQ(redeemed->status, 303);
}

TEST_F(launching, RefusalsLeaveTheCodeAndOneGETUsesItUp) {
  const std::string expired = "This Corvidel link has expired or was already used. Open Corvidel again.\n";

  auto post = send("POST", "/launch?code=" + code);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "Method not allowed\n");
  // A foreign Origin is refused with a plain "Forbidden", unlike the message for a used code.
  auto foreign = get("/launch?code=" + code, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "Forbidden\n");
  // Without the navigate and document headers, cross-site is refused; only the launch page's own
  // kind of navigation gets through.
  auto crossSite = get("/launch?code=" + code, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(crossSite->status, 403);
  // Sends same-origin, which is refused as well.
  auto sameSite = get("/launch?code=" + code, {{"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(sameSite->status, 403);

  // None of those used the code up.
  auto first = get("/launch?code=" + code + "&code=other", {{"Sec-Fetch-Site", "none"}});
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->header("location"), "/#" + engine.token);
  // The redirect contains the token, so no cache may keep it.
  EXPECT_EQ(first->header("cache-control"), "no-store");
  auto second = get("/launch?code=" + code);
  EXPECT_EQ(second->status, 403);
  EXPECT_EQ(second->body, expired);

  engine.launch.reset();  // as under -no-open
  // Without any launch code the answer is the same as for a used one.
  auto none = get("/launch?code=" + code);
  EXPECT_EQ(none->status, 403);
  EXPECT_EQ(none->body, expired);
}


// Where no browser can show the page, the engine says so in one sentence on
// its standard error, and the launcher's own complaints stay out of it.
TEST(LaunchPage, WithoutADesktopTheUserIsToldToOpenThePrintedAddress) {
  const std::string told =
      "No browser can be opened from here: open the address printed above in a browser on this computer.";
  struct row {
    const char* what;
    const char* display;  // empty: no desktop session
    bool tellsTheUser;
  };
  // The launcher complains in both rows, so the only difference is whether a display is set.
  // Nothing needs to answer at :99, as the script never opens it.
  for (const row& r : {row{"no desktop", "", true}, row{"a desktop", ":99", false}}) {
    tempFolder data, bin, record, runtime;
    ::chmod(runtime.path().c_str(), 0700);
    // As xdg-open without a desktop: complains on its standard error.
    writeFile(bin / "xdg-open",
              "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\ntouch \"$RECORD/ran\"\n", 0755);
    std::vector<std::string> env;
    // Removes the session of whoever runs the tests; on a desktop the first row would otherwise
    // not be without one.
    for (const auto& v : currentEnvironment())
      if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0) env.push_back(v);
    env = environmentWith(env, "PATH", bin.path() + ":/usr/bin:/bin");
    env = environmentWith(env, "RECORD", record.path());
    env = environmentWith(env, "XDG_RUNTIME_DIR", runtime.path());
    if (*r.display) env = environmentWith(env, "DISPLAY", r.display);
    const std::string errors = record / "stderr";
    {
      // The inner block destroys the engine object before its standard error is read.
      engineProcess engine(data.path(), {}, env, /*opensBrowser=*/true, errors);
      ASSERT_TRUE(engine.started()) << r.what;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // The script creates "ran" after its complaint, so once the file exists the complaint has
      // been made and could have leaked.
      while (!std::filesystem::exists(record / "ran") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(std::filesystem::exists(record / "ran")) << r.what << ": the launcher was not started";
      // The engine answers only once the launch is behind it.
      EXPECT_TRUE(engine.api(json{{"action", "about"}}).contains("version")) << r.what;
    }
    const std::string err = readFile(errors);
    EXPECT_EQ(err.find("no method available"), std::string::npos) << r.what << ": " << err;
    // Checks both directions: the sentence must be there without a desktop and must be missing
    // with one.
    EXPECT_EQ(err.find(told) != std::string::npos, r.tellsTheUser) << r.what << ": " << err;
  }
}

}  // namespace
}  // namespace corvidel::testing
