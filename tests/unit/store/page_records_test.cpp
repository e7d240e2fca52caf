// The page's records in settings.json: each member is stored on its own,
// other keys survive, a version must be "a.b.c", and a hand-damaged record
// reads as nothing recorded and can be recorded over.
#include "store/page_records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/app.hpp"
#include "api/features.hpp"
#include "api/request.hpp"
#include "api/response.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

json fileJSON(const testing::tempFolder& t) {
  auto parsed = parseJSON(testing::readFile(t / "settings.json"));
  return parsed ? *parsed : json("unparsed");
}

struct pageEngine {
  testing::tempFolder data;
  app a{data.path()};
  pageEngine() { EXPECT_EQ(startFeatures(a), std::nullopt); }

  // The answer as the page reads it.
  std::string call(const std::string& action, std::optional<pageRecords> given = std::nullopt) {
    request req;
    req.action = action;
    req.pageRecords = std::move(given);
    return encodeResponse(a.handle(context(), req));
  }
};

TEST(PageRecords, EachMemberIsStoredOnItsOwnBesideOtherKeys) {
  pageEngine e;
  testing::writeFile(e.data / "settings.json", R"({"defaultLocalPath":"/srv"})");
  EXPECT_EQ(e.call("page-records"), R"({"pageRecords":{}})");

  EXPECT_EQ(e.call("set-page-records", pageRecords{true, std::nullopt}),
            R"({"pageRecords":{"welcomeDone":true}})");
  EXPECT_EQ(e.call("set-page-records", pageRecords{std::nullopt, "1.4.0"}),
            R"({"pageRecords":{"welcomeDone":true,"whatsNewSeen":"1.4.0"}})");
  // A downgrade is recorded as given: the page decides what it means.
  EXPECT_EQ(e.call("set-page-records", pageRecords{std::nullopt, "1.3.9"}),
            R"({"pageRecords":{"welcomeDone":true,"whatsNewSeen":"1.3.9"}})");
  EXPECT_EQ(e.call("page-records"), R"({"pageRecords":{"welcomeDone":true,"whatsNewSeen":"1.3.9"}})");
  EXPECT_EQ(e.call("set-page-records"), R"({"pageRecords":{"welcomeDone":true,"whatsNewSeen":"1.3.9"}})");

  EXPECT_EQ(fileJSON(e.data), json::parse(R"({"defaultLocalPath":"/srv",
            "pageRecords":{"welcomeDone":true,"whatsNewSeen":"1.3.9"}})"));
}

TEST(PageRecords, AVersionMustBeThreeNumbersAndARefusalWritesNothing) {
  for (const char* bad : {"", "1.4", "1.4.0.1", "1..0", "v1.4.0", "1.4.0 ", "1.4.x", "-1.4.0",
                          "1.4.0000000000", "１.4.0"}) {
    SCOPED_TRACE(bad);
    pageEngine e;
    auto answer = e.call("set-page-records", pageRecords{true, bad});
    EXPECT_NE(answer.find(R"("code":"INVALID_TEXT")"), std::string::npos) << answer;
    EXPECT_NE(::access((e.data / "settings.json").c_str(), F_OK), 0);
  }
  for (const char* good : {"0.0.0", "1.4.0", "10.20.300", "123456789.0.1"}) EXPECT_TRUE(pageVersionText(good)) << good;
}

TEST(PageRecords, ADamagedRecordReadsAsNothingAndIsRecordedOver) {
  for (const char* stored : {R"({"pageRecords":"yes"})", R"({"pageRecords":{"welcomeDone":"1","whatsNewSeen":"new"}})",
                             "{not json"}) {
    SCOPED_TRACE(stored);
    pageEngine e;
    testing::writeFile(e.data / "settings.json", stored);
    const std::string answer = e.call("page-records");
    EXPECT_NE(answer.find(R"("pageRecords":{})"), std::string::npos) << answer;
    // A file that is not JSON at all is set aside, and the answer says so.
    EXPECT_EQ(answer.find("SETTINGS_SET_ASIDE") != std::string::npos, stored[1] == 'n') << answer;
    EXPECT_EQ(e.call("set-page-records", pageRecords{std::nullopt, "2.0.0"}),
              R"({"pageRecords":{"whatsNewSeen":"2.0.0"}})");
  }
}

TEST(PageRecords, AnUnreadableFileIsTheSettingsProblem) {
  pageEngine e;
  ASSERT_EQ(::mkdir((e.data / "settings.json").c_str(), 0700), 0);  // read fails, even for root
  auto answer = e.call("page-records");
  EXPECT_NE(answer.find(R"("code":"SETTINGS_STORE")"), std::string::npos) << answer;
}

}  // namespace
}  // namespace corvidel
