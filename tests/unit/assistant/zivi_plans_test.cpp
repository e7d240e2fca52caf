// Zivi's plans through the zivi-plan action against the stand-in plan
// service: only the task, the language and two fixed labels leave; each
// reply of the table is checked strictly; the proposal stays inside the two
// open folders, links resolved; and consent rules the call.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ai_cloud_stand_in.hpp"
#include "api/app.hpp"
#include "api/features.hpp"
#include "assistant/zivi_plans.hpp"
#include "missing_peer.hpp"
#include "store/settings.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

class ZiviPlans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (aiCloudStandIn::available()) service = std::make_unique<aiCloudStandIn>();
  }
  static void TearDownTestSuite() { service.reset(); }

  void SetUp() override {
    // The lines below use service, so SetUp must not go past this point without a running one.
    if (!service || !service->started()) CORVIDEL_PEER_MISSING("python3 with cryptography for the AI stand-in");
    service->reset();
    engine = std::make_unique<app>(data.path());
    ASSERT_EQ(startFeatures(*engine), std::nullopt);
    ASSERT_FALSE(writeSettingsKey(data.path(), "aiCloudServer", json{{"base", service->base()}, {"pin", service->pin()}}));
    ASSERT_FALSE(writeSettingsKey(data.path(), "aiCloudConsent", json{{"version", 1}, {"given", true}}));
    // The plan from good() names "dist", and a plan whose local folder does not exist is refused.
    ASSERT_EQ(::mkdir((local / "dist").c_str(), 0755), 0);
  }
  void TearDown() override { engine.reset(); }

  // Keys in over replace the defaults one by one, so a test names just what it changes. The
  // default task has spaces at both ends on purpose: the first test expects them to be gone from
  // what is sent.
  json plan(json over = json::object(), const context& ctx = context()) {
    json input = {{"request", "  upload dist to public_html without .map files "},
                  {"lang", "en"},
                  {"localPath", local.path()},
                  {"remotePath", "/srv/site"}};
    for (auto& [k, v] : over.items()) input[k] = v;
    auto req = decodeRequest(json{{"action", "zivi-plan"}, {"ziviPlan", input}}.dump());
    if (!req) return json{{"undecodable", input}};
    return json::parse(encodeResponse(engine->handle(ctx, *req)));
  }
  // The plan service answers this plan.
  void replies(const json& p) { service->script("/v1/support/plan", aiCloudStandIn::reply(200, json{{"plan", p}}.dump())); }
  static json good() {
    return {{"action", "upload"}, {"from", "dist"}, {"to", "public_html"}, {"include", json::array()},
            {"exclude", {"*.map"}}, {"deleteExtra", false}, {"explanation", "Uploads dist without map files."}};
  }
  // An answer without an error reads as "none", so one comparison covers success and failure.
  static std::string code(const json& a) { return a.contains("error") ? a["error"].value("code", "") : "none"; }

  static std::unique_ptr<aiCloudStandIn> service;
  tempFolder data, local;
  std::unique_ptr<app> engine;
};
std::unique_ptr<aiCloudStandIn> ZiviPlans::service;

TEST_F(ZiviPlans, OnlyTheTaskLeavesAndTheProposalIsInsideTheFolders) {
  replies(good());
  const json answer = plan();
  ASSERT_EQ(code(answer), "none") << answer.dump();
  // An upload becomes a "queue" proposal, and the relative from and to are joined to the folders
  // that were open: "public_html" under "/srv/site" gives "/srv/site/public_html".
  EXPECT_EQ(answer["ziviPlan"], json({{"kind", "queue"},
                                      {"action", "upload"},
                                      {"direction", "upload"},
                                      {"from", "dist"},
                                      {"to", "public_html"},
                                      {"localFolder", local / "dist"},
                                      {"remoteFolder", "/srv/site/public_html"},
                                      {"include", json::array()},
                                      {"exclude", {"*.map"}},
                                      {"deleteExtra", false},
                                      {"explanation", "Uploads dist without map files."}}));
  const json sent = service->recorded();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/v1/support/plan");
  // The body is compared as exact text, so any added field fails the test. The real folder paths
  // are replaced by the labels "local" and "remote".
  EXPECT_EQ(sent[0]["body"],
            R"({"context":{"localFolder":"local","remoteFolder":"remote"},"lang":"en","request":"upload dist to public_html without .map files"})");

  // A download and an update plan, both folders themselves.
  json down = good();
  // A sync action gives kind "plan" instead of "queue", and "." stands for the open folder itself,
  // with nothing appended to its path.
  down["action"] = "sync-download";
  down["from"] = ".";
  down["to"] = ".";
  replies(down);
  const json sync = plan()["ziviPlan"];
  EXPECT_EQ(sync["kind"], "plan");
  EXPECT_EQ(sync["direction"], "download");
  EXPECT_EQ(sync["localFolder"], local.path());
  EXPECT_EQ(sync["remoteFolder"], "/srv/site");
}

TEST_F(ZiviPlans, TheReplyTable) {
  auto with = [](const char* key, json value) {
    json p = good();
    p[key] = std::move(value);
    return p;
  };
  json extra = good();
  extra["delete"] = true;
  json noDelete = good();
  noDelete.erase("deleteExtra");
  json noInclude = good();
  noInclude.erase("include");
  json many = json::array();
  for (int i = 0; i < 21; ++i) many.push_back("*.x" + std::to_string(i));
  // The plans here differ from good() in one respect, apart from the last two, which are no JSON
  // object at all. Unknown and missing keys are refused alike. Some rows sit just past a size: 257
  // bytes of path, 301 of explanation, and a path "a/b/.../q" of 17 elements. The 21 include
  // patterns come on top of the one exclude pattern, 22 in total.
  const json refused[] = {
      extra,
      noDelete,
      noInclude,
      with("deleteExtra", true),
      with("include", nullptr),
      with("include", many),
      with("exclude", {" *.map"}),
      with("exclude", {"a\\b"}),
      with("from", "../dist"),
      with("from", "dist/../.."),
      with("from", "/etc"),
      with("from", "~/dist"),
      with("from", "c:dist"),
      with("from", ""),
      with("from", std::string(257, 'a')),
      with("from", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q"),
      with("to", "public_html/ x"),
      with("action", "delete"),
      with("explanation", "Line one.\nLine two."),
      with("explanation", "   "),
      with("explanation", std::string(301, 'e')),
      with("explanation", 5),
      json::array({good()}),
      json("a text"),
  };
  for (const json& p : refused) {
    replies(p);
    const json answer = plan();
    EXPECT_EQ(code(answer), "AI_PLAN_INVALID") << p.dump();
    EXPECT_EQ(answer["error"]["title"], "Zivi could not turn this into a safe plan") << p.dump();
  }
  // 20 patterns together pass; a plan folder missing here does not.
  json twenty = good();
  twenty["include"] = json::array();
  twenty["exclude"] = json::array();
  for (int i = 0; i < 10; ++i) {
    twenty["include"].push_back("*.i" + std::to_string(i));
    twenty["exclude"].push_back("*.e" + std::to_string(i) + "/");
  }
  replies(twenty);
  EXPECT_EQ(code(plan()), "none");
  replies(with("from", "build"));
  // "build" is a well-formed path, so the reply check passes and the missing folder gets a code of
  // its own. The next line asks again and relies on the scripted reply still being in place.
  EXPECT_EQ(code(plan()), "ZIVI_PLAN_FOLDER");
  EXPECT_EQ(plan()["error"]["title"], "The folder in Zivi's plan was not found on this computer");

  // Refusals of the service itself.
  service->script("/v1/support/plan", aiCloudStandIn::reply(422, "{}"));
  // A refusal by status 422 gives the same code as a reply that fails the checks here.
  EXPECT_EQ(code(plan()), "AI_PLAN_INVALID");
}

TEST_F(ZiviPlans, ALinkOutOfTheOpenFolderIsNoPlan) {
  tempFolder elsewhere;
  // The target exists, so this plan fails because the resolved path lies outside the open folder
  // and not because a folder is missing.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (local / "out").c_str()), 0);
  ASSERT_EQ(::symlink((local / "dist").c_str(), (local / "within").c_str()), 0);
  replies([&] {
    json p = good();
    p["from"] = "out";
    return p;
  }());
  EXPECT_EQ(code(plan()), "AI_PLAN_INVALID");
  replies([&] {
    json p = good();
    p["from"] = "within";
    return p;
  }());
  // The proposal names the link as the plan wrote it, not the folder it resolves to.
  EXPECT_EQ(plan()["ziviPlan"]["localFolder"], local / "within");  // a link that stays inside counts
}

TEST_F(ZiviPlans, TaskFoldersConsentAndSetUp) {
  EXPECT_EQ(code(plan({{"request", "   "}})), "AI_BAD_REQUEST");
  EXPECT_EQ(code(plan({{"request", std::string(501, 't')}})), "AI_BAD_REQUEST");
  EXPECT_EQ(code(plan({{"request", std::string(500, 't')}})), "none");
  EXPECT_EQ(code(plan({{"lang", "de"}})), "AI_BAD_REQUEST");
  for (const json& bad : {json{{"localPath", "relative/dist"}}, json{{"localPath", local.path() + "/dist/.."}},
                          json{{"remotePath", ""}}, json{{"remotePath", "/srv/site/"}}, json{{"remotePath", "/srv\nsite"}}})
    EXPECT_EQ(code(plan(bad)), "ZIVI_PLAN_FOLDER") << bad.dump();
  // Taken after the calls above, so the last check shows that the refusals below sent nothing.
  const std::size_t asked = service->recorded().size();

  ASSERT_FALSE(writeSettingsKey(data.path(), "aiCloudServer", json{{"base", service->base()}, {"pin", "PIN_PLACEHOLDER"}}));
  EXPECT_EQ(plan()["error"]["title"], "Corvidel AI is not set up in this version");
  ASSERT_FALSE(writeSettingsKey(data.path(), "aiCloudConsent", std::optional<json>()));
  // The unusable pin is still in the settings, so this code also shows that consent is checked
  // before the set-up.
  EXPECT_EQ(code(plan()), "AI_CONSENT");
  EXPECT_EQ(service->recorded().size(), asked) << "nothing was contacted";
}

TEST_F(ZiviPlans, AWithdrawalStopsAPlanRequest) {
  json slow = aiCloudStandIn::reply(200, json{{"plan", good()}}.dump());
  // Twice the 10 seconds waited below, so an answer that simply arrives cannot pass for a stopped
  // request.
  slow["headerDelayMs"] = 20'000;
  service->script("/v1/support/plan", slow);
  auto answer = std::async(std::launch::async, [&] { return plan(); });
  // Consent is withdrawn once the request has reached the service. Any earlier, the call could be
  // refused up front and no running request would be stopped.
  ASSERT_TRUE(service->waitFor("/v1/support/plan"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(engine->aiChats.setConsent(data.path(), false));
  // If this fails, leaving the test still waits for the call, because a future from std::async
  // blocks in its destructor. The engine is therefore not torn down under the running thread.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_NE(code(answer.get()), "none");
}

}  // namespace
}  // namespace corvidel::testing
