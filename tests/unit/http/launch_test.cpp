// The one-time launch link.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/app.hpp"
#include "http/http_server.hpp"
#include "http/launch.hpp"
#include "api/routes.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

TEST(LaunchCode, OneRedeemWinsARace) {
  for (int round = 0; round < 50; ++round) {
    launchCode code;
    auto c = code.issue(std::chrono::seconds(60));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), 32u);
    std::atomic<int> wins{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i) racers.emplace_back([&] { wins += code.redeem(*c) ? 1 : 0; });
    for (auto& t : racers) t.join();
    EXPECT_EQ(wins, 1);
  }
}

TEST(LaunchCode, WrongCodeLeavesTheRealOneAndExpiryUsesItUp) {
  auto now = std::chrono::system_clock::now();
  launchCode code([&] { return now; });
  auto c = code.issue(std::chrono::seconds(60));
  ASSERT_TRUE(c);
  std::string wrong = *c;
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(code.redeem(wrong));
  EXPECT_FALSE(code.redeem(""));
  EXPECT_FALSE(code.redeem(*c + "0"));
  now += std::chrono::seconds(59);
  EXPECT_TRUE(code.redeem(*c));
  EXPECT_FALSE(code.redeem(*c));  // used

  auto late = code.issue(std::chrono::seconds(60));
  ASSERT_TRUE(late);
  now += std::chrono::seconds(60);
  EXPECT_FALSE(code.redeem(*late));  // expired, and used up by that offer
  now -= std::chrono::seconds(30);
  EXPECT_FALSE(code.redeem(*late));
}

TEST(LaunchLink, OverHTTP) {
  auto s = httpServer::listenLoopback();
  ASSERT_TRUE(s);
  app engine;
  engine.token = std::string(48, 'c');
  engine.origin = "http://" + (*s)->address();
  engine.launch = std::make_unique<launchCode>();
  auto code = engine.launch->issue(std::chrono::seconds(60));
  ASSERT_TRUE(code);
  std::thread serving([&] { (*s)->serve(routes(engine, (*s)->address())); });

  const std::string host = (*s)->address();
  auto get = [&](const std::string& method, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
    http_client c((*s)->port());
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", host}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return c.exchange(method, target, headers);
  };
  const std::string expired = "This Corvidel link has expired or was already used. Open Corvidel again.\n";

  auto post = get("POST", "/launch?code=" + *code);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "Method not allowed\n");
  auto foreign = get("GET", "/launch?code=" + *code, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "Forbidden\n");
  auto crossSite = get("GET", "/launch?code=" + *code, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(crossSite->status, 403);
  auto sameSite = get("GET", "/launch?code=" + *code, {{"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(sameSite->status, 403);

  // None of those used the code up.
  auto first = get("GET", "/launch?code=" + *code + "&code=other", {{"Sec-Fetch-Site", "none"}});
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->header("location"), "/#" + engine.token);
  EXPECT_EQ(first->header("cache-control"), "no-store");
  auto second = get("GET", "/launch?code=" + *code);
  EXPECT_EQ(second->status, 403);
  EXPECT_EQ(second->body, expired);

  engine.launch.reset();  // as under -no-open
  auto none = get("GET", "/launch?code=" + *code);
  EXPECT_EQ(none->status, 403);
  EXPECT_EQ(none->body, expired);

  (*s)->stop();
  serving.join();
}

}  // namespace
}  // namespace corvidel::testing
