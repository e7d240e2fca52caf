// Dialling a host through a name lookup: one that does not answer ends the
// dial at its time-out or with its context, its late answer dropped; one that
// answers in time is used.
#include <gtest/gtest.h>
#include <netdb.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "net/net.hpp"

namespace corvidel {
namespace {

// A resolver that answers only when let go, and tells when it was asked. The
// dial runs the lookup on a detached thread that may outlive the test, so the
// lookup holds the resolver's state, not the resolver.
class stuckResolver {
 public:
  ~stuckResolver() { letGo(); }
  hostLookup lookup() {
    return [s = state_](const char*, const char*, const addrinfo*, addrinfo**) {
      std::unique_lock lock(s->mu);
      s->asked = true;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->released; });
      return EAI_AGAIN;
    };
  }
  bool waitAsked() {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, std::chrono::seconds(10), [this] { return state_->asked; });
  }
  void letGo() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false, released = false;
  };
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

TEST(Dial, ALookupThatDoesNotAnswerEndsAtTheTimeOut) {
  stuckResolver resolver;
  auto dial = std::async(std::launch::async, [&] {
    return dialTCP(context(), "slow.example", 21, std::chrono::milliseconds(200), {}, resolver.lookup());
  });
  ASSERT_EQ(dial.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the dial waited for the lookup";
  EXPECT_TRUE(resolver.waitAsked()) << "the dial never asked the resolver";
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
  auto listener = tcpListener::listen("127.0.0.1");
  ASSERT_TRUE(listener) << listener.failure().message();
  const std::uint16_t port = listener->address().port;
  auto askedFor = std::make_shared<std::string>();
  // Answers at once, for any name, with the loopback address of the listener.
  hostLookup loopback = [askedFor](const char* name, const char* service, const addrinfo* hints, addrinfo** out) {
    *askedFor = name;
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return ::getaddrinfo("127.0.0.1", service, &numeric, out);
  };
  auto r = dialTCP(context(), "answered.example", port, std::chrono::seconds(10), {}, loopback);
  ASSERT_TRUE(r) << r.failure().message();
  EXPECT_EQ(*askedFor, "answered.example");
  auto peer = (*r)->peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->port, port);
  auto accepted = listener->accept(context(), netClock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(accepted) << accepted.failure().message();

  // A refusal that comes in time is the dial's answer too, not its time-out.
  hostLookup refusing = [](const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; };
  auto refused = dialTCP(context(), "no-such-host.invalid", 21, std::chrono::seconds(10), {}, refusing);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.failure().is(ETIMEDOUT)) << refused.failure().message();
  EXPECT_NE(refused.failure().message().find(std::string("lookup no-such-host.invalid: ") + ::gai_strerror(EAI_NONAME)),
            std::string::npos)
      << refused.failure().message();
}

}  // namespace
}  // namespace corvidel
