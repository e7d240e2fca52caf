// Dialling a host whose name lookup does not answer: the dial ends at its
// time-out or with its context, and the lookup's late answer is dropped.
#include <gtest/gtest.h>
#include <netdb.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "net/net.hpp"

namespace corvidel {
namespace {

// A resolver that answers only when let go, and tells when it was asked.
class stuckResolver {
 public:
  ~stuckResolver() { letGo(); }
  hostLookup lookup() {
    return [this](const char*, const char*, const addrinfo*, addrinfo**) {
      std::unique_lock lock(mu_);
      asked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      return EAI_AGAIN;
    };
  }
  bool waitAsked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return asked_; });
  }
  void letGo() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false, released_ = false;
};

TEST(Dial, ALookupThatDoesNotAnswerEndsAtTheTimeOut) {
  stuckResolver resolver;
  auto dial = std::async(std::launch::async, [&] {
    return dialTCP(context(), "slow.example", 21, std::chrono::milliseconds(200), {}, resolver.lookup());
  });
  ASSERT_EQ(dial.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the dial waited for the lookup";
  auto r = dial.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.failure().is(ETIMEDOUT)) << r.failure().message();
}

TEST(Dial, ALookupThatDoesNotAnswerEndsWithTheContext) {
  stuckResolver resolver;
  context ctx = context().withCancel();
  auto dial = std::async(std::launch::async, [&] {
    return dialTCP(ctx, "slow.example", 21, std::chrono::hours(1), {}, resolver.lookup());
  });
  ASSERT_TRUE(resolver.waitAsked());
  ctx.cancel();
  ASSERT_EQ(dial.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the cancel waited for the lookup";
  auto r = dial.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.failure().find(error::kind::cancelled)) << r.failure().message();
}

TEST(Dial, AnAnswerThatComesInTimeIsUsed) {
  auto r = dialTCP(context(), "no-such-host.invalid", 21, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_NE(r.failure().message().find("lookup no-such-host.invalid"), std::string::npos) << r.failure().message();
}

}  // namespace
}  // namespace corvidel
