// Zivi's suggested change for files of this computer, through the engine's
// actions: the file as the assistant saw it, the comparison with hidden
// lines masked, and saves that keep the file's line breaks and byte-order
// mark, happen only while the file is unchanged, and never touch a hidden
// secret, even when the request does not come from the page.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <unistd.h>

#include "api/app.hpp"
#include "api/features.hpp"
#include "assistant/zivi_change.hpp"
#include "core/ascii.hpp"
#include "core/digest.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

const std::string bom = "\xEF\xBB\xBF";
const std::string mask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
// A CRLF file with a byte-order mark and a password on line 2.
const std::string config = bom + "host: example.org\r\npassword: 'Xk9pQ2sLm7Zr'\r\nport: 22\r\nuser: deploy\r\n";
const std::string configText = "host: example.org\npassword: 'Xk9pQ2sLm7Zr'\nport: 22\nuser: deploy\n";

class ZiviChange : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_unique<app>(data.path());
    ASSERT_EQ(startFeatures(*engine), std::nullopt);
    writeFile(files / "deploy.yml", config);
  }
  json call(const std::string& action, json over = json::object()) {
    json body = {{"action", action}, {"side", "local"}, {"path", files.path()}, {"name", "deploy.yml"}, {"kind", "file"}};
    for (auto& [k, v] : over.items()) body[k] = v;
    auto req = decodeRequest(body.dump());
    if (!req) return json{{"undecodable", body}};
    return json::parse(encodeResponse(engine->handle(context(), *req)));
  }
  json save(const std::string& text, const std::string& sha = sha256Hex(config)) {
    return call("zivi-apply-change", {{"expectSha256", sha}, {"expectSize", config.size()}, {"expectModified", 5}, {"text", text}});
  }
  static std::string code(const json& a) { return a.contains("error") ? a["error"].value("code", "") : "none"; }

  tempFolder data, files;
  std::unique_ptr<app> engine;
};

TEST_F(ZiviChange, ReadShowsWhatTheAssistantSaw) {
  const json read = call("zivi-change-read");
  ASSERT_EQ(code(read), "none") << read.dump();
  const json& c = read["ziviChange"];
  EXPECT_EQ(c["text"], configText);
  EXPECT_EQ(c["masked"], "host: example.org\npassword: '" + mask + "'\nport: 22\nuser: deploy\n");
  EXPECT_EQ(c["maskedLines"], json::array({2}));
  EXPECT_EQ(c["sha256"], sha256Hex(config));
  EXPECT_EQ(c["size"], config.size());
  EXPECT_EQ(c["lineEnding"], "CRLF");
  EXPECT_EQ(c["bom"], true);
  EXPECT_GT(c["modified"].get<std::int64_t>(), 1'000'000'000'000'000);  // microseconds

  // A file that is never shown: nothing masked to show, every line hidden.
  writeFile(files / ".env", "A=1\nB=2\n");
  const json env = call("zivi-change-read", {{"name", ".env"}});
  EXPECT_FALSE(env["ziviChange"].contains("masked"));
  EXPECT_EQ(env["ziviChange"]["maskedLines"], json::array({1, 2}));
}

TEST_F(ZiviChange, TheDiffMasksHiddenLinesOnBothSides) {
  const std::string proposed = "host: example.org\npassword: 'Xk9pQ2sLm7Zr'\nport: 2222\nuser: deploy\n";
  const json diff = call("zivi-change-diff", {{"expectSha256", sha256Hex(config)}, {"text", proposed}});
  ASSERT_EQ(code(diff), "none") << diff.dump();
  EXPECT_EQ(diff["textDiff"]["added"], 1);
  EXPECT_EQ(diff["textDiff"]["removed"], 1);
  EXPECT_EQ(diff.dump().find("Xk9pQ2sLm7Zr"), std::string::npos) << diff.dump();
  EXPECT_FALSE(diff["ziviChange"].contains("secrets"));
  EXPECT_FALSE(diff["ziviChange"].contains("text"));
  EXPECT_EQ(diff["ziviChange"]["maskedLines"], json::array());

  const json touching = call("zivi-change-diff", {{"expectSha256", sha256Hex(config)},
                                                  {"text", "host: example.org\npassword: 'other'\nport: 22\nuser: deploy\n"}});
  EXPECT_EQ(touching["ziviChange"]["secrets"], true);
  EXPECT_EQ(touching.dump().find("Xk9pQ2sLm7Zr"), std::string::npos);
}

TEST_F(ZiviChange, SaveKeepsBreaksAndByteOrderMark) {
  // The proposal with lone CR breaks: saved with the file's own CRLF.
  const json saved = save("host: example.org\rpassword: 'Xk9pQ2sLm7Zr'\rport: 2222\ruser: deploy\r");
  ASSERT_EQ(code(saved), "none") << saved.dump();
  const std::string now = bom + "host: example.org\r\npassword: 'Xk9pQ2sLm7Zr'\r\nport: 2222\r\nuser: deploy\r\n";
  EXPECT_EQ(readFile(files / "deploy.yml"), now);
  EXPECT_EQ(saved["ziviChange"]["saved"], true);
  EXPECT_EQ(saved["ziviChange"]["sha256"], sha256Hex(now));
  EXPECT_EQ(saved["ziviChange"]["size"], now.size());
  EXPECT_EQ(saved["ziviChange"]["lineEnding"], "CRLF");
  EXPECT_EQ(saved["ziviChange"]["bom"], true);
}

TEST_F(ZiviChange, SavesOnlyWhileUnchangedAndNeverTouchesSecrets) {
  // Changed since the assistant read it: at the diff and at the save.
  const std::string edited = config + "extra: 1\r\n";
  writeFile(files / "deploy.yml", edited);
  const json atDiff = call("zivi-change-diff", {{"expectSha256", sha256Hex(config)}, {"expectSize", config.size()},
                                                {"expectModified", 5}, {"text", "x\n"}});
  EXPECT_EQ(code(atDiff), "LOCAL_CHANGED");
  EXPECT_EQ(atDiff["error"]["changed"]["openedSize"], config.size());
  EXPECT_EQ(atDiff["error"]["changed"]["currentSize"], edited.size());
  EXPECT_EQ(code(save("x\n")), "LOCAL_CHANGED");
  EXPECT_EQ(readFile(files / "deploy.yml"), edited);
  writeFile(files / "deploy.yml", config);

  // Requests as a page that was bypassed could send them.
  struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"changes the hidden line", "host: example.org\npassword: 'new'\nport: 22\nuser: deploy\n"},
      {"removes the hidden line", "host: example.org\nport: 22\nuser: deploy\n"},
      {"writes the mask", "host: example.org\npassword: 'Xk9pQ2sLm7Zr'\nport: 22\nuser: " + mask + "\n"},
      {"writes the mask on the hidden line", "host: example.org\npassword: '" + mask + "'\nport: 22\nuser: deploy\n"},
  };
  for (const auto& c : refused) {
    const json answer = save(c.text);
    EXPECT_EQ(code(answer), "ZIVI_CHANGE_SECRETS") << c.what;
    EXPECT_EQ(answer["error"]["noRetry"], true) << c.what;
    EXPECT_EQ(readFile(files / "deploy.yml"), config) << c.what;
  }
  // A change beside the hidden line is saved.
  EXPECT_EQ(code(save("host: example.net\npassword: 'Xk9pQ2sLm7Zr'\nport: 22\nuser: deploy\n")), "none");

  // Gone since it was read.
  ::unlink((files / "deploy.yml").c_str());
  const json gone = save("x\n");
  EXPECT_EQ(code(gone), "LOCAL_CHANGED");
  EXPECT_EQ(gone["error"]["changed"]["missing"], true);
}

TEST_F(ZiviChange, RequestChecks) {
  const std::string sha = sha256Hex(config);
  EXPECT_EQ(code(call("zivi-change-read", {{"side", "elsewhere"}})), "INVALID_ENTRY");
  EXPECT_EQ(call("zivi-change-read", {{"side", "elsewhere"}})["error"]["stage"], "Zivi's change");
  EXPECT_EQ(code(call("zivi-change-read", {{"name", "../deploy.yml"}})), "INVALID_ENTRY");
  for (const char* bad : {"", "ABCDEF", "0123"})
    EXPECT_EQ(code(call("zivi-change-diff", {{"expectSha256", bad}, {"text", "x"}})), "INVALID_TEXT") << bad;
  EXPECT_EQ(code(call("zivi-apply-change", {{"expectSha256", asciiUpper(sha)}, {"text", "x"}})), "INVALID_TEXT");
  EXPECT_EQ(code(call("zivi-change-read", {{"side", "remote"},
                                          {"profile", {{"protocol", "ftp"}, {"host", "example.org"}, {"user", "u"}, {"port", 21}}}})),
            "ZIVI_FILE_UNAVAILABLE");
  writeFile(files / "big.txt", std::string(1024 * 1024 + 1, 'a'));
  EXPECT_EQ(code(call("zivi-change-read", {{"name", "big.txt"}})), "TEXT_TOO_LARGE");
}

}  // namespace
}  // namespace corvidel::testing
