// The loopback server and its API checks over a real socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "api/app.hpp"
#include "api/dispatcher.hpp"
#include "http/http_server.hpp"
#include "api/routes.hpp"
#include "missing_peer.hpp"
#include "served_app.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

// Drives a real listening server with TCP clients and checks statuses, bodies and headers exactly.
// A `served` gives each server test its port, origin and token. Well-formed requests go through
// `exchange`, while broken or unfinished ones are written as raw text with `send` and answered
// through `read`. Limits are handed over before the server starts, so a test shortens the one it
// wants to see and raises one that could fire first. Two tests need another process: a forked
// child under a different user id, and the engine itself. The abandoned-request test shares the
// globals under `abandonMu` with the action it registers.
void expectSecurityHeaders(const httpReply& r) {
  EXPECT_EQ(r.header("content-security-policy"), contentSecurityPolicy);
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(r.header("cache-control"), "no-store");
}

// The status tells which check answered: 404 for a wrong or absent Host, 403 for the method,
// origin or token, 400 for the body. The 404 rows carry a good origin and token, and the 403 rows
// a good Host, so the altered part alone explains the refusal.
TEST(API, RefusalsBeforeAnyAction) {
  served s;
  const std::string host = s.server->address();
  const std::string port = std::to_string(s.server->port());
  const std::string body = R"({"action":"heartbeat"})";
  struct row {
    const char* what;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    const char* text;
  };
  const std::string origin = s.engine.origin, token = s.engine.token;
  // The wrong token is 47 times 'a' plus a 'b', 48 characters, the length the start-up tests
  // expect of an engine's token, so it has to fail on its content. The short one, 47 characters,
  // covers a mismatch in length.
  const std::vector<row> rows = {
      {"localhost host", "POST", {{"Host", "localhost:" + port}, {"Origin", origin}, {"X-Corvidel-Token", token}}, body, 404, "404 page not found\n"},
      {"other port", "POST", {{"Host", "127.0.0.1:1"}, {"Origin", origin}, {"X-Corvidel-Token", token}}, body, 404, "404 page not found\n"},
      {"no host", "POST", {{"Origin", origin}, {"X-Corvidel-Token", token}}, body, 404, "404 page not found\n"},
      {"GET", "GET", {{"Host", host}, {"Origin", origin}, {"X-Corvidel-Token", token}}, "", 403, "Forbidden\n"},
      {"no origin", "POST", {{"Host", host}, {"X-Corvidel-Token", token}}, body, 403, "Forbidden\n"},
      {"localhost origin", "POST", {{"Host", host}, {"Origin", "http://localhost:" + port}, {"X-Corvidel-Token", token}}, body, 403, "Forbidden\n"},
      {"no token", "POST", {{"Host", host}, {"Origin", origin}}, body, 403, "Forbidden\n"},
      {"wrong token", "POST", {{"Host", host}, {"Origin", origin}, {"X-Corvidel-Token", std::string(47, 'a') + "b"}}, body, 403, "Forbidden\n"},
      {"short token", "POST", {{"Host", host}, {"Origin", origin}, {"X-Corvidel-Token", std::string(47, 'a')}}, body, 403, "Forbidden\n"},
      {"unknown key", "POST", s.goodHeaders(), R"({"action":"heartbeat","colour":1})", 400, "Invalid request\n"},
      {"nested unknown key", "POST", s.goodHeaders(), R"({"profile":{"host":"h","colour":1}})", 400, "Invalid request\n"},
      {"profile key at top", "POST", s.goodHeaders(), R"({"action":"heartbeat","host":"h"})", 400, "Invalid request\n"},
      {"second value", "POST", s.goodHeaders(), body + "{}", 400, "Invalid request\n"},
      {"array", "POST", s.goodHeaders(), "[]", 400, "Invalid request\n"},
      {"wrong type", "POST", s.goodHeaders(), R"({"merge":"yes"})", 400, "Invalid request\n"},
      {"not JSON", "POST", s.goodHeaders(), "action=heartbeat", 400, "Invalid request\n"},
      // A key given twice, at the top or inside a record, and a byte-order mark.
      {"duplicate action", "POST", s.goodHeaders(), R"({"action":"heartbeat","action":"about"})", 400, "Invalid request\n"},
      {"duplicate host", "POST", s.goodHeaders(), R"({"action":"heartbeat","profile":{"host":"a","host":"b"}})", 400, "Invalid request\n"},
      {"byte-order mark", "POST", s.goodHeaders(), "\xEF\xBB\xBF" + body, 400, "Invalid request\n"},
  };
  for (const auto& r : rows) {
    // A new connection for each row, because a refusal may close the one it was sent on and the
    // next row would then fail for the wrong reason.
    httpClient c(s.server->port());
    auto reply = c.exchange(r.method, "/api", r.headers, r.body);
    ASSERT_TRUE(reply) << r.what;
    EXPECT_EQ(reply->status, r.status) << r.what;
    EXPECT_EQ(reply->body, r.text) << r.what;
    EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8") << r.what;
    expectSecurityHeaders(*reply);
  }
}

TEST(API, AcceptedRequests) {
  served s;
  struct row {
    std::string body;
    std::string answer;
  };
  const std::vector<row> rows = {
      {R"({"action":"heartbeat"})", "{}\n"},
      {"  {\"action\":\"heartbeat\"}\n\n", "{}\n"},
      // null is the empty request: it passes the checks and ends at the dispatcher.
      {"null", R"({"error":{"stage":"Request","code":"UNKNOWN_ACTION","title":"This action is unavailable","next":"Return to Files and try again."}})" "\n"},
      {R"({"action":"about"})", R"({"version":"0.18.0","platform":"linux"})" "\n"},
  };
  httpClient c(s.server->port());  // one kept-alive connection for all
  for (const auto& r : rows) {
    // The requests follow each other on one connection, so each body must be consumed to its last
    // byte. The two newlines after the second row's JSON, for example, would otherwise stand in
    // front of the next request line.
    auto reply = c.exchange("POST", "/api", s.goodHeaders(), r.body);
    ASSERT_TRUE(reply) << r.body;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_EQ(reply->body, r.answer);
    expectSecurityHeaders(*reply);
  }
}

TEST(API, BodyLimitIsExactlyFourMiB) {
  served s;
  auto bodyOf = [](std::size_t size) {
    std::string b = R"({"action":"heartbeat","text":")";
    // The opening text is 30 bytes and the closing quote and brace are 2, so a size of 40 gets 8
    // filler bytes. The size must be at least 32, or the unsigned subtraction wraps round to a
    // huge count.
    b += std::string(size - b.size() - 2, 'x');
    b += "\"}";
    return b;
  };
  httpClient c(s.server->port());
  // The limit itself is still accepted. This also proves that the form of the body is valid, so
  // the refusal of the same body with one more byte can only be due to its length.
  auto exact = c.exchange("POST", "/api", s.goodHeaders(), bodyOf(apiBodyLimit));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->body, "{}\n");
  // The oversized body is refused from its announced length; the sender keeps
  // sending while the answer comes, as a browser would.
  httpClient big(s.server->port());
  std::string over = bodyOf(apiBodyLimit + 1);
  std::string head = "POST /api HTTP/1.1\r\nHost: " + s.server->address() + "\r\nOrigin: " + s.engine.origin +
                     "\r\nX-Corvidel-Token: " + s.engine.token + "\r\nContent-Length: " +
                     std::to_string(over.size()) + "\r\n\r\n";
  // Sending and reading have to overlap, since a body this large can fill the socket buffers and
  // block the sender. The result of the send is ignored because the server may close before it has
  // taken everything.
  std::thread sender([&] { (void)big.send(head + over); });
  auto refused = big.read(std::chrono::seconds(10));
  // Joined before the next ASSERT: that macro returns from the test on failure, and destroying a
  // thread that is still joinable ends the whole program. The thread also uses `big`, `head` and
  // `over` by reference.
  sender.join();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "Invalid request\n");
}

TEST(API, RefusalBeforeTheBodyClosesTheConnection) {
  served s;
  httpClient c(s.server->port());
  // The header announces a body that is never sent: the refusal must come
  // at once, and the connection must not wait for the body.
  ASSERT_TRUE(c.send("POST /api HTTP/1.1\r\nHost: " + s.server->address() +
                     "\r\nOrigin: http://evil.example\r\nContent-Length: 1000\r\n\r\n"));
  auto reply = c.read(std::chrono::seconds(5));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  // The 1000 announced bytes were never read, so the server could not tell a late body from a new
  // request. The connection therefore cannot be kept alive after this answer.
  EXPECT_TRUE(reply->closed);
  EXPECT_TRUE(c.waitClosed(std::chrono::seconds(5)));
}

TEST(API, HeaderAndIdleTimeLimits) {
  // These short limits serve the two blocks below that use `s`, the unfinished head and the idle
  // connection. The other two blocks start servers of their own, so these times cannot end their
  // connections first.
  served s(httpLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(600)});
  {
    // A body that stops arriving ends its connection after the gap.
    httpLimits l;
    l.bodyGap = std::chrono::milliseconds(300);
    served gap(l);
    httpClient stalled(gap.server->port());
    // Nine of the 100 announced bytes are sent and the other 91 never come. The head is complete
    // and passes its checks, so the server has a request to answer and must give a 400 before it
    // closes.
    ASSERT_TRUE(stalled.send("POST /api HTTP/1.1\r\nHost: " + gap.server->address() + "\r\nOrigin: " +
                             gap.engine.origin + "\r\nX-Corvidel-Token: " + gap.engine.token +
                             "\r\nContent-Length: 100\r\n\r\n{\"action\""));
    auto reply = stalled.read(std::chrono::seconds(10));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(stalled.waitClosed(std::chrono::seconds(5)));
  }
  {
    httpClient slow(s.server->port());
    ASSERT_TRUE(slow.send("POST /api HTTP/1.1\r\nHost: "));  // and nothing more
    EXPECT_TRUE(slow.waitClosed(std::chrono::seconds(5)));
  }
  {
    // A head past its limit is refused as it arrives, well within the time.
    httpLimits roomy;
    roomy.header = std::chrono::seconds(120);
    served wide(roomy);
    httpClient huge(wide.server->port());
    // The blank line that would end the head is never added. Each filler line is 1012 bytes and
    // the loop stops at the first size past the limit, so only the size can bring the refusal, not
    // a finished request.
    std::string head = "GET / HTTP/1.1\r\nHost: " + wide.server->address() + "\r\n";
    while (head.size() <= httpHeadLimit) head += "X-Filler: " + std::string(1000, 'x') + "\r\n";
    ASSERT_TRUE(huge.send(head));
    auto reply = huge.read(std::chrono::seconds(60));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(huge.waitClosed(std::chrono::seconds(60)));
  }
  {
    httpClient idle(s.server->port());
    auto first = idle.exchange("POST", "/api", s.goodHeaders(), R"({"action":"heartbeat"})");
    ASSERT_TRUE(first);
    // The connection must survive the answer; otherwise the close awaited next would come from the
    // request and not from the idle limit.
    EXPECT_FALSE(first->closed);
    EXPECT_TRUE(idle.waitClosed(std::chrono::seconds(5)));
  }
}

TEST(API, ConnectionsPastTheLimitAreRefusedAndTheServerGoesOn) {
  httpLimits l;
  l.connections = 8;
  served s(l);
  // Opens a connection of its own for each call, so each call is a new arrival for the server to
  // count. The result is empty when no answer came, which the loops below treat as one more try.
  auto page = [&] {
    httpClient c(s.server->port());
    return c.exchange("GET", "/", {{"Host", s.server->address()}});
  };
  {
    // The clients are kept here so that their sockets stay open until the block ends; leaving the
    // block frees all eight places at once.
    std::vector<std::unique_ptr<httpClient>> held;
    for (std::size_t i = 0; i < l.connections; ++i) {
      held.push_back(std::make_unique<httpClient>(s.server->port()));
      // A request whose body never comes holds its connection's thread.
      ASSERT_TRUE(held.back()->send("POST /api HTTP/1.1\r\nHost: " + s.server->address() + "\r\nOrigin: " +
                                    s.engine.origin + "\r\nX-Corvidel-Token: " + s.engine.token +
                                    "\r\nContent-Length: 100\r\n\r\n"));
    }
    // The limit is reached once the server has taken them all: the next one
    // gets its refusal at once.
    std::optional<httpReply> refused;
    // The server takes connections in its own time, so an early try may still find a place free.
    // The loop ends at the first 503 and gives up after 200 tries.
    for (int i = 0; i < 200 && !(refused && refused->status == 503); ++i) refused = page();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_TRUE(refused->closed);
  }
  // With the held connections gone, the page is served again.
  std::optional<httpReply> served;
  // The server needs a moment to notice that the held connections have closed, so a 503 is
  // tolerated here until a try gets the page.
  for (int i = 0; i < 200 && !(served && served->status == 200); ++i) served = page();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

// A process of the user nobody that holds `count` connections, each having
// sent the start of a request head that never ends.
class foreignConnections {
 public:
  // The child reports through a pipe: first the byte 'o' once its connections are open, then one
  // byte with the number closed. The count must therefore stay at 255 or below, which also fits
  // the 256 poll entries. If the pipe cannot be made, both fields keep -1 and `opened` returns
  // false. The alarm ends the child after 90 seconds, beyond its 60 seconds of counting, even if
  // nobody kills it.
  foreignConnections(std::uint16_t port, int count) {
    int up[2];
    if (::pipe(up) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe after a fork of a threaded process.
      ::close(up[0]);
      ::alarm(90);
      // The group goes first, because once the user id is given up the process no longer has the
      // right to change its group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      static constexpr char start[] = "GET / HTTP/1.1\r\nHost: ";
      pollfd fds[256];
      for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
        (void)!::send(fd, start, sizeof start - 1, MSG_NOSIGNAL);
        fds[i] = {fd, POLLIN, 0};
      }
      (void)!::write(up[1], "o", 1);
      // How many the server closes within 60 seconds.
      unsigned char closed = 0;
      // At most 600 rounds of up to 100 ms each, so 60 seconds at the longest; it ends sooner once
      // all connections are closed.
      for (int waited = 0; closed < count && waited < 600; ++waited) {
        if (::poll(fds, static_cast<nfds_t>(count), 100) <= 0) continue;
        for (int i = 0; i < count; ++i) {
          if (fds[i].fd < 0 || fds[i].revents == 0) continue;
          char sink[512];
          // Received bytes are only an answer, so the connection is looked at again in a later
          // round. Zero or an error, such as a reset, means that the server has closed it.
          if (::recv(fds[i].fd, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
          // poll skips negative descriptors, so a closed connection is counted once and no longer
          // wakes the loop.
          fds[i].fd = -1;
          ++closed;
        }
      }
      (void)!::write(up[1], &closed, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    // Only the child now holds the writing end, so if it exits early the read sees the end of the
    // pipe instead of waiting forever.
    report_ = up[0];
  }
  ~foreignConnections() {
    if (report_ >= 0) ::close(report_);
    // A failed fork leaves -1 here, and kill with -1 would signal every process this one may
    // reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // True once every connection is open.
  bool opened() {
    char c = 0;
    return report_ >= 0 && ::read(report_, &c, 1) == 1 && c == 'o';
  }
  // How many the server closed; -1 when the process gave no count.
  int closed() {
    // Call this after `opened`, since the pipe delivers its bytes in order: called first, it would
    // take the 'o' for a count of 111. It blocks until the child has finished counting.
    unsigned char n = 0;
    return ::read(report_, &n, 1) == 1 ? n : -1;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

TEST(API, AnotherUsersConnectionsAreClosedBeforeTheyCount) {
  if (::geteuid() != 0) CORVIDEL_PEER_MISSING("needs root to act as another user");
  httpLimits l;
  l.header = std::chrono::seconds(120);  // only the owner check can close them in time
  l.connections = 8;
  served s(l);
  // Twenty foreign connections against a limit of 8: if they took up places, the heartbeat below
  // would be refused.
  foreignConnections other(s.server->port(), 20);
  ASSERT_TRUE(other.opened());
  httpClient page(s.server->port());
  auto reply = page.exchange("POST", "/api", s.goodHeaders(), R"({"action":"heartbeat"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  // The child counts for at most 60 seconds, half the header limit, so connections that merely ran
  // out of time cannot make up this number.
  EXPECT_EQ(other.closed(), 20) << "the other user's connections were left open";
}

TEST(API, UnfinishedHeadsNeverKeepThePageOut) {
  httpLimits l;
  l.header = std::chrono::seconds(120);
  l.connections = 8;
  served s(l);
  // More connections than may wait for their head, none of which ends it.
  std::vector<std::unique_ptr<httpClient>> flood;
  // The flood is also far above the connection limit of 8, so the requests below succeed only if
  // unfinished heads do not use up those places.
  for (std::size_t i = 0; i < httpWaitingHeadLimit + 44; ++i) {
    flood.push_back(std::make_unique<httpClient>(s.server->port()));
    ASSERT_TRUE(flood.back()->send("GET / HTTP/1.1\r\nHost: ")) << i;
  }
  for (int i = 0; i < 20; ++i) {
    httpClient page(s.server->port());
    auto reply = page.exchange("POST", "/api", s.goodHeaders(), R"({"action":"heartbeat"})");
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200) << i << ": " << reply->body;
  }
  // The first client connected is the oldest. The wait is shorter than the 120 second header
  // limit, so a close seen here means it was dropped to make room.
  EXPECT_TRUE(flood.front()->waitClosed(std::chrono::seconds(60))) << "the oldest unfinished head stayed";
}

TEST(API, TheEngineOutlivesMoreConnectionsThanItServes) {
  tempFolder data;
  engineProcess engine(data.path());
  ASSERT_TRUE(engine.started());
  {
    std::vector<std::unique_ptr<httpClient>> flood;
    // Each connection must open, but the result of the send is ignored, as the engine may already
    // have turned that one away.
    for (std::size_t i = 0; i < httpConnectionLimit + 72; ++i) {
      flood.push_back(std::make_unique<httpClient>(engine.port()));
      ASSERT_TRUE(flood.back()->connected());
      (void)flood.back()->send("GET / HTTP/1.1\r\nHost: ");
    }
    // Checked while the flood is still open, when the engine is under the most load.
    EXPECT_TRUE(engine.running()) << "the engine ended";
  }
  std::optional<httpReply> page;
  for (int i = 0; i < 200 && !(page && page->status == 200); ++i) {
    httpClient c(engine.port());
    page = c.exchange("GET", "/", {{"Host", engine.host()}});
  }
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST(PercentDecoding, EscapesAtTheEndInTheMiddleAndBroken) {
  struct row {
    std::string text;
    // Whether '+' stands for a space. An escaped plus stays a plus even then: "%2B" gives "+", not
    // a blank.
    bool plus;
    // Empty when the whole text is refused: "/x%4" gives nothing at all, not the "/x" before the
    // broken escape. The empty text is valid and gives an empty string.
    std::optional<std::string> want;
  };
  const row rows[] = {
      {"abc", false, "abc"},       {"%41", false, "A"},          {"x%41y", false, "xAy"},
      {"%41%42", false, "AB"},     {"%4", false, std::nullopt},  {"/x%4", false, std::nullopt},
      {"%", false, std::nullopt},  {"a%", false, std::nullopt},  {"%zz", false, std::nullopt},
      {"%4g", false, std::nullopt}, {"a+b", true, "a b"},        {"a+b", false, "a+b"},
      {"%2B", true, "+"},          {"%2f%2F", false, "//"},      {"", false, ""},
  };
  for (const auto& r : rows) {
    // Exactly the text's bytes, with nothing after them: a read past the end
    // is a read past the allocation.
    std::unique_ptr<char[]> exact(new char[std::max<std::size_t>(r.text.size(), 1)]);
    std::copy(r.text.begin(), r.text.end(), exact.get());
    EXPECT_EQ(percentDecode(std::string_view(exact.get(), r.text.size()), r.plus), r.want) << r.text;
  }
}

// A direct action that waits until its request's context ends.
std::mutex abandonMu;
std::condition_variable abandonCv;
// The flags carry the state and the condition variable only wakes the waiter. Both are written
// under the mutex, so a change cannot slip in between the test's check and its sleep.
bool abandonStarted = false;
bool abandonSawCancel = false;

response waitForCancel(app&, const context& ctx, request&) {
  {
    std::lock_guard lock(abandonMu);
    abandonStarted = true;
  }
  abandonCv.notify_all();
  // Waits without holding the mutex, so the test can see that the action started. The 10 seconds
  // outlast the test's 5, so a wait that simply runs out cannot pass for a cancel.
  bool cancelled = ctx.waitFor(std::chrono::seconds(10));
  {
    std::lock_guard lock(abandonMu);
    abandonSawCancel = cancelled;
  }
  abandonCv.notify_all();
  return {};
}

TEST(API, AbandonedRequestCancelsItsContext) {
  served s;
  ASSERT_TRUE(s.engine.actions.set("zivi-plan", waitForCancel));
  {
    httpClient c(s.server->port());
    std::string body = R"({"action":"zivi-plan"})";
    std::string text = "POST /api HTTP/1.1\r\nHost: " + s.server->address() + "\r\nOrigin: " + s.engine.origin +
                       "\r\nX-Corvidel-Token: " + s.engine.token + "\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_TRUE(c.send(text));
    // Declared after the client, so it is destroyed first: the mutex is free again before the
    // connection closes and the action wants to record its result.
    std::unique_lock lock(abandonMu);
    ASSERT_TRUE(abandonCv.wait_for(lock, std::chrono::seconds(5), [] { return abandonStarted; }));
  }  // the page goes away while the action runs
  std::unique_lock lock(abandonMu);
  // The predicate is checked before sleeping, so a cancel recorded before this line is not missed.
  ASSERT_TRUE(abandonCv.wait_for(lock, std::chrono::seconds(5), [] { return abandonSawCancel; }));
}

TEST(StaticFiles, ServesTheEmbeddedPage) {
  served s;
  auto get = [&](const std::string& target, std::vector<std::pair<std::string, std::string>> extra = {}) {
    httpClient c(s.server->port());
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", s.server->address()}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return c.exchange("GET", target, headers);
  };
  auto root = get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(root->body.find("<title>Corvidel</title>"), std::string::npos);
  EXPECT_EQ(root->header("last-modified"), "");
  EXPECT_EQ(root->header("etag"), "");
  expectSecurityHeaders(*root);

  auto index = get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 301);
  // The relative target resolves from /index.html to the root, so the redirect need not name a
  // host or port.
  EXPECT_EQ(index->header("location"), "./");

  auto range = get("/", {{"Range", "bytes=0-14"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  // Both ends of a range count, so 0-14 is 15 bytes, exactly the length of the doctype.
  EXPECT_EQ(range->body, "<!doctype html>");
  // Only the start is compared; the page's full size follows the slash and may change with the
  // page.
  EXPECT_EQ(range->header("content-range").rfind("bytes 0-14/", 0), 0u);

  auto missing = get("/no-such-file.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  expectSecurityHeaders(*missing);

  auto wrongHost = get("/");
  httpClient c(s.server->port());
  // The name reaches the same server on the right port, yet the page is refused just as the API
  // is: the Host must be the numeric address.
  auto other = c.exchange("GET", "/", {{"Host", "localhost:" + std::to_string(s.server->port())}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

}  // namespace
}  // namespace corvidel::testing
