// Admission of actions by the dispatcher: classes, the work gate, the
// connection id rule and the job pattern check.
#include <gtest/gtest.h>

#include "api/app.hpp"
#include "api/dispatcher.hpp"

namespace corvidel {
namespace {

// Echoes the request's own action, so for a family such as "watch-*" the answer shows the full
// name that was sent, not the pattern.
response ran(app&, const context&, request& r) {
  response out;
  out.advice = "ran " + r.action;
  return out;
}

// Reduces an answer to one string for the tables below. An error wins over advice; since the
// handlers set here always fill in advice, "{}" means that the dispatcher answered by itself.
std::string outcome(const response& r) {
  if (r.error) return r.error->code;
  return r.advice.empty() ? "{}" : r.advice;
}

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // "sites" and "search" get no handler here, so the tables can show how a known action without
    // one is answered.
    for (auto a : {"cancel-search", "zivi-plan", "local", "remote", "host-keys", "transfer", "connect",
                   "rename-local", "mkdir-remote", "ai-cloud-*", "watch-*"})
      ASSERT_TRUE(engine.actions.set(a, ran)) << a;
    // Both kinds of remote read arrive with the action "remote", so this handler needs a text of
    // its own to be told apart from `ran`.
    ASSERT_TRUE(engine.actions.set(ftpRemoteAction, [](app&, const context&, request&) {
      response r;
      r.advice = "ran ftp remote";
      return r;
    }));
  }

  response call(request r) { return engine.handle(context(), r); }
  response call(std::string action) {
    request r;
    r.action = std::move(action);
    return call(r);
  }

  app engine;
};

TEST_F(Dispatcher, ClassesWithTheGateFreeAndTaken) {
  struct row {
    const char* action;
    const char* free;
    const char* taken;
  };
  // Gated rows turn to BUSY when the gate is taken, and so do unknown names, because the gate is
  // tried before the missing handler is reported. "search" is a browse action, which skips the
  // gate, so it stays UNKNOWN_ACTION in both columns.
  const row rows[] = {
      {"cancel-search", "ran cancel-search", "ran cancel-search"},        // early
      {"ai-cloud-status", "ran ai-cloud-status", "ran ai-cloud-status"},  // early prefix
      {"zivi-plan", "ran zivi-plan", "ran zivi-plan"},                    // direct
      {"watch-status", "ran watch-status", "ran watch-status"},           // direct prefix
      {"heartbeat", "{}", "{}"},
      {"transfer-progress", "{}", "{}"},
      {"local", "ran local", "ran local"},                                // browse
      {"remote", "ran remote", "ran remote"},                             // browse (SFTP)
      {"host-keys", "ran host-keys", "ran host-keys"},                    // late
      {"transfer", "ran transfer", "ran transfer"},                       // late: its own admission
      {"connect", "ran connect", "BUSY"},                                 // gated, registry lock
      {"rename-local", "ran rename-local", "BUSY"},                       // gated
      {"mkdir-remote", "ran mkdir-remote", "BUSY"},                       // gated, tab lock
      {"sites", "UNKNOWN_ACTION", "BUSY"},                                // gated, not built here
      {"no-such-action", "UNKNOWN_ACTION", "BUSY"},
      {"", "UNKNOWN_ACTION", "BUSY"},
      {"Heartbeat", "UNKNOWN_ACTION", "BUSY"},                            // names are exact
      {"search", "UNKNOWN_ACTION", "UNKNOWN_ACTION"},                     // browse, not built here
  };
  // The rows run one after another on one engine, so a gated request that kept the gate would
  // already show here: if "connect" did, "rename-local" would answer BUSY.
  for (const auto& r : rows) EXPECT_EQ(outcome(call(r.action)), r.free) << r.action;
  // The test holds the gate itself, in the place of a request still at work.
  ASSERT_TRUE(engine.gate.tryLock());
  for (const auto& r : rows) EXPECT_EQ(outcome(call(r.action)), r.taken) << r.action;
  engine.gate.unlock();
  // Every gated request released the gate on its way out.
  EXPECT_TRUE(engine.gate.tryLock());
  engine.gate.unlock();
}

TEST_F(Dispatcher, RemoteOverFTPTakesTheLatePath) {
  request r;
  r.action = "remote";
  // The action stays "remote" throughout and the protocol alone picks the handler; an empty
  // protocol counts as SFTP.
  for (auto [protocol, expected] : {std::pair{"", "ran remote"}, {"sftp", "ran remote"},
                                    {"ftp", "ran ftp remote"}, {"ftps", "ran ftp remote"}}) {
    r.profile.protocol = protocol;
    EXPECT_EQ(outcome(call(r)), expected) << protocol;
  }
}

TEST_F(Dispatcher, ConnectionIdRule) {
  struct row {
    const char* action;
    std::string id;
    const char* expected;
  };
  // An id may be empty or have up to 40 lowercase letters, digits or hyphens: 40 times "a" passes
  // and 41 times does not. The rule covers browse, late and gated actions alike, but just those
  // that work with a connection.
  const row rows[] = {
      {"remote", "", "ran remote"},
      {"remote", "tab-2", "ran remote"},
      {"remote", std::string(40, 'a'), "ran remote"},
      {"remote", std::string(41, 'a'), "INVALID_CONNECTION"},
      {"remote", "Tab", "INVALID_CONNECTION"},
      {"remote", "tab_2", "INVALID_CONNECTION"},
      {"transfer", "a b", "INVALID_CONNECTION"},
      {"connect", "../x", "INVALID_CONNECTION"},
      {"mkdir-remote", "é", "INVALID_CONNECTION"},
      {"local", "Tab", "ran local"},  // actions without the rule ignore the id
      {"rename-local", "Tab", "ran rename-local"},
  };
  for (const auto& r : rows) {
    request q;
    q.action = r.action;
    q.connectionId = r.id;
    auto answer = call(q);
    EXPECT_EQ(outcome(answer), r.expected) << r.action << " " << r.id;
    if (answer.error && answer.error->code == "INVALID_CONNECTION") {
      EXPECT_EQ(answer.error->stage, "Connect");
      EXPECT_EQ(answer.error->title, "This connection is unavailable");
      EXPECT_EQ(answer.error->next, "Close the tab and connect again.");
    }
  }
}

// The same unknown name gives both texts: UNKNOWN_ACTION while the gate is free, BUSY while it is
// taken.
TEST_F(Dispatcher, BusyAndUnknownTexts) {
  auto unknown = call("nope");
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->stage, "Request");
  EXPECT_EQ(unknown.error->title, "This action is unavailable");
  EXPECT_EQ(unknown.error->next, "Return to Files and try again.");
  ASSERT_TRUE(engine.gate.tryLock());
  auto busy = call("nope");
  // Released before the assertions, so that a failed one does not leave the test with the gate
  // still held.
  engine.gate.unlock();
  ASSERT_TRUE(busy.error);
  EXPECT_EQ(busy.error->stage, "Wait");
  EXPECT_EQ(busy.error->title, "Corvidel is working on another request");
  EXPECT_EQ(busy.error->next, "Wait for it to finish, then try again.");
}

TEST_F(Dispatcher, JobPatternsAreCheckedForEveryActionButEarlyOnes) {
  // Replaces the pattern check with one that refuses exactly "bad", so the result does not depend
  // on the real filter rules.
  engine.actions.jobPatterns = [](const std::vector<std::string>& patterns) -> std::optional<problem> {
    for (auto& p : patterns)
      if (p == "bad") return issue("Transfer filters", "FILTER_INVALID", "t", "n");
    return std::nullopt;
  };
  request r;
  // The bad pattern comes second, so looking at the first one is not enough.
  r.jobExclude = {"ok", "bad"};
  // The check comes before the dispatcher's own answers: "heartbeat" does not give "{}" and "nope"
  // does not give UNKNOWN_ACTION. The early "cancel-search" still runs, so bad filters cannot stop
  // a cancellation.
  for (auto [action, expected] : {std::pair{"heartbeat", "FILTER_INVALID"}, {"local", "FILTER_INVALID"},
                                  {"nope", "FILTER_INVALID"}, {"cancel-search", "ran cancel-search"}}) {
    r.action = action;
    EXPECT_EQ(outcome(call(r)), expected) << action;
  }
  // With the exclude list empty, only the include list can cause the refusal, which shows that
  // both lists are checked.
  r.jobExclude.clear();
  r.jobInclude = {"bad"};
  r.action = "heartbeat";
  EXPECT_EQ(outcome(call(r)), "FILTER_INVALID");
}

}  // namespace
}  // namespace corvidel
