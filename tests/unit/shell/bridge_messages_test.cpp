/*
 * Checks what the shell accepts from the web page it shows: messages only from the engine's own
 * loopback address, then badge counts, notifications, picker and appearance words, and downloads.
 * Many cases start as JSON text and pass through bodyFromJSON, so parsing and checking are tested
 * together, and a refusal shows as an empty result or false. The tests share only the port and a
 * string helper, so they can run in any order.
 */
#include "bridge_messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "web_policy.hpp"

namespace corvidel::shell {
namespace {

// The address literals below spell this number out again, so a change here must be made in them
// too; 4712 serves as the wrong port.
constexpr std::uint16_t port = 4711;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(BridgeGuard, TakesMessagesOnlyWhileTheEnginesPageIsShown) {
  EXPECT_TRUE(bridgeMessageAllowed("http://127.0.0.1:4711/", port));
  EXPECT_TRUE(bridgeMessageAllowed("http://127.0.0.1:4711/#token", port));
  for (const char* page : {"http://127.0.0.1:4712/", "http://localhost:4711/", "https://127.0.0.1:4711/",
                           "about:blank", "data:text/html,x", ""})
    EXPECT_FALSE(bridgeMessageAllowed(page, port)) << page;
  // Before the engine's address was accepted nothing is taken.
  EXPECT_FALSE(bridgeMessageAllowed("http://127.0.0.1:4711/", std::nullopt));
}

TEST(BridgeBadge, OnlyWholeNumbersUpToAMillion) {
  struct row {
    const char* json;
    std::optional<long> count;
  };
  // The value decides, not its spelling: 3.0 gives 3 and -0.0 gives 0. 1e300 is whole but far
  // outside long, so the range has to be checked before any conversion, which C++ leaves undefined
  // for such a double.
  const row rows[] = {
      {"3", 3},           {"3.0", 3},        {"0", 0},           {"1000000", 1000000}, {"true", std::nullopt},
      {"false", std::nullopt}, {"2.5", std::nullopt}, {"-1", std::nullopt}, {"1000001", std::nullopt},
      {"1e300", std::nullopt}, {"null", std::nullopt},  // JSON's form of Infinity and NaN
      {"\"3\"", std::nullopt}, {"[3]", std::nullopt}, {"{\"count\":3}", std::nullopt}, {"-0.0", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(badgeCount(bodyFromJSON(r.json)), r.count) << r.json;
  EXPECT_FALSE(badgeCount(bodyFromJSON("not json")));
  EXPECT_EQ(badgeTitle(0), "Corvidel");
  EXPECT_EQ(badgeTitle(3), "Corvidel (3)");
}

TEST(BridgeNotify, TitleAndBodyLengthsCountWhatTheUserSees) {
  // Characters of several bytes and of several code points count once.
  EXPECT_EQ(graphemeCount("abc"), 3u);
  EXPECT_EQ(graphemeCount("e\u0301"), 1u);                          // e and a combining accent
  EXPECT_EQ(graphemeCount("\U0001F1E9\U0001F1F0"), 1u);             // a flag
  // Three emoji of four bytes and two joiners of three make five code points and 18 bytes, yet one
  // character on screen.
  EXPECT_EQ(graphemeCount("\U0001F468\u200D\U0001F469\u200D\U0001F467"), 1u);  // a family
  EXPECT_EQ(graphemeCount(""), 0u);

  auto record = [](const std::string& title, const std::string& body) {
    return notifyRecord(bridgeBody{{"title", title}, {"body", body}});
  };
  EXPECT_TRUE(record("Transfer failed", ""));
  EXPECT_TRUE(record(std::string(200, 't'), std::string(500, 'b')));
  // Both are exactly at the limits of 200 and 500 although they take 600 and 4000 bytes, so a
  // limit counted in bytes or code points would refuse them.
  EXPECT_TRUE(record(repeat("e\u0301", 200), repeat("\U0001F1E9\U0001F1F0", 500)));
  EXPECT_FALSE(record("", "body"));
  EXPECT_FALSE(record(std::string(201, 't'), ""));
  EXPECT_FALSE(record(repeat("\u00e6", 201), ""));
  EXPECT_FALSE(record("title", std::string(501, 'b')));
  EXPECT_EQ(record("Transfers finished", "2 transfers complete.")->body, "2 transfers complete.");

  // A body may be empty but not absent, and a number is not turned into text.
  for (const char* json : {R"({"title":"t"})", R"({"title":"t","body":3})", R"({"title":1,"body":""})",
                           R"(["t",""])", R"("t")", "null"})
    EXPECT_FALSE(notifyRecord(bodyFromJSON(json))) << json;
}

TEST(BridgeWords, PickerAndAppearanceTakeTheirExactWords) {
  auto folder = pickFor("folder");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->folder);
  EXPECT_STREQ(folder->acceptLabel, "Open folder");
  auto key = pickFor("key");
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->folder);
  EXPECT_STREQ(key->acceptLabel, "Choose private key");
  for (const char* json : {R"("Folder")", R"("KEY")", R"("file")", "1", "null", R"(["folder"])"})
    EXPECT_FALSE(pickFor(bodyFromJSON(json))) << json;

  EXPECT_EQ(appearanceWord("light"), "light");
  EXPECT_EQ(appearanceWord("dark"), "dark");
  for (const char* json : {R"("Light")", R"("DARK")", R"("")", "true"})
    EXPECT_FALSE(appearanceWord(bodyFromJSON(json))) << json;
}

TEST(PageDownloads, OnlyFilesThePageMadeAreOffered) {
  const char* page = "http://127.0.0.1:4711/";
  struct row {
    const char* uri;
    bool allowed;
  };
  const row rows[] = {
      {"blob:http://127.0.0.1:4711/5f0c1e2a-0000-4000-8000-000000000001", true},
      {"data:text/csv;charset=utf-8,a%2Cb%0A1%2C2", true},
      {"data:application/json;base64,e30=", true},
      {"blob:http://127.0.0.1:4712/5f0c", false},   // another origin's blob
      {"blob:http://localhost:4711/5f0c", false},
      {"blob:null/5f0c", false},
      {"http://127.0.0.1:4711/api", false},          // the engine's own addresses are not downloads
      {"http://example.com/file.csv", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<b>x</b>", false},            // not an address
  };
  for (const auto& r : rows) {
    EXPECT_EQ(downloadAllowed(r.uri, page, port), r.allowed) << r.uri;
    // With a click in the main frame the answer must equal downloadAllowed's; the refusals further
    // down show that frame and click can only narrow it.
    EXPECT_EQ(pageDownload(r.uri, frameKind::main, true, page, port), r.allowed) << r.uri;
  }
  // This must stay an allowed row, or the refusals below would pass for another reason than the
  // one they test.
  const char* blob = rows[0].uri;
  EXPECT_FALSE(pageDownload(blob, frameKind::main, false, page, port)) << "not from a click";
  EXPECT_FALSE(pageDownload(blob, frameKind::none, true, page, port)) << "a new window";
  EXPECT_FALSE(pageDownload(blob, frameKind::sub, true, page, port));
  EXPECT_FALSE(downloadAllowed(blob, "http://127.0.0.1:4712/", port)) << "another page";
  EXPECT_FALSE(downloadAllowed(blob, page, std::nullopt));
  // Without the download rule such an address is never followed.
  EXPECT_FALSE(navigationAllowed(blob, frameKind::main, port));
}

}  // namespace
}  // namespace corvidel::shell
