// zivi-file-prepare through the page's API on files of this computer: the
// request's checks in their order, the snapshot rules (special files, the
// size limit, the early look for a NUL), a name that is never read, and the
// prepared answer. Server files are read in the server tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "api/features.hpp"
#include "assistant/zivi_file_request.hpp"
#include "core/digest.hpp"
#include "served_app.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, 'x');
const std::string tenLines = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";

class ZiviFileRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new tempFolder;
    writeFile(*dir / "notes.py", "user = 'bob'\npassword = 'Xk9pQ2sLm7Zr'\nprint(user)\n");
    writeFile(*dir / "three.txt", "a\nb\nc\n");
    writeFile(*dir / "ten.txt", tenLines);
    writeFile(*dir / ".npmrc", "; registry\n//registry.npmjs.org/:_authToken=npm_abcdefghijklmnopqrstuvwxyz0123456789\n");
    writeFile(*dir / "image.txt", png);
    writeFile(*dir / "late-nul.txt", std::string(100, 'a') + std::string(1, '\0'));
    writeFile(*dir / "limit.txt", std::string(ziviFileMaxBytes - 1, 'x') + "\n");
    writeFile(*dir / "over.txt", std::string(ziviFileMaxBytes, 'x') + "\n");
    ASSERT_EQ(::mkfifo((*dir / "pipe.txt").c_str(), 0644), 0);
    // Never read: the open of a FIFO would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo((*dir / ".env").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("three.txt", (*dir / "link.txt").c_str()), 0);
    ASSERT_EQ(::mkdir((*dir / "sub").c_str(), 0755), 0);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override { ASSERT_EQ(startFeatures(s.engine), std::nullopt); }

  // A request for `name` in the fixture folder, with the fields given over it.
  json ask(const std::string& name, json over = json::object()) {
    json body = {{"action", "zivi-file-prepare"}, {"side", "local"}, {"path", dir->path()},
                 {"name", name},                  {"kind", "file"}};
    for (auto& [key, value] : over.items()) body[key] = value;
    return s.api(body);
  }
  static json remote(const std::string& protocol) {
    profile p = sftpAccount("127.0.0.1");
    p.port = 1;  // nothing listens: a session would fail
    p.protocol = protocol;
    return {{"side", "remote"}, {"profile", json_fields::encodeValue(p)}};
  }
  static json range(int from, int to) { return {{"range", {{"from", from}, {"to", to}}}}; }

  static tempFolder* dir;
  served s;
};
tempFolder* ZiviFileRequest::dir = nullptr;

TEST_F(ZiviFileRequest, ChecksAndRulesInTheirOrder) {
  struct row {
    const char* what;
    std::string name;
    json over;
    std::string code;
  };
  const row rows[] = {
      {"unknown side", "notes.py", {{"side", "left"}}, "INVALID_ENTRY"},
      {"no side", "notes.py", {{"side", ""}}, "INVALID_ENTRY"},
      {"unknown side before the kind", "notes.py", {{"side", "left"}, {"kind", "folder"}}, "INVALID_ENTRY"},
      {"relative folder", "notes.py", {{"path", "relative/dir"}}, "INVALID_ENTRY"},
      {"folder with a trailing slash", "notes.py", {{"path", dir->path() + "/"}}, "INVALID_ENTRY"},
      {"name that climbs out", "../notes.py", {}, "INVALID_ENTRY"},
      {"a link kind", "link.txt", {{"kind", "link"}}, "INVALID_ENTRY"},
      {"a folder kind", "notes.py", {{"kind", "folder"}}, "FILE_REQUIRED"},
      {"the kind before the range", "notes.py", {{"kind", "folder"}, {"range", {{"from", 0}, {"to", 1}}}},
       "FILE_REQUIRED"},
      {"range from 0", "notes.py", range(0, 2), "ZIVI_FILE_RANGE"},
      {"range ending before it starts", "notes.py", range(3, 2), "ZIVI_FILE_RANGE"},
      {"range beyond the file", "three.txt", range(5, 9), "ZIVI_FILE_RANGE"},
      {"the range before the protocol", "notes.py", [] {
         json j = remote("ftp");
         j["range"] = {{"from", 2}, {"to", 1}};
         return j;
       }(), "ZIVI_FILE_RANGE"},
      {"server file over FTP", "notes.py", remote("ftp"), "ZIVI_FILE_UNAVAILABLE"},
      {"server file over FTPS", "notes.py", remote("ftps"), "ZIVI_FILE_UNAVAILABLE"},
      {"FTP even for a name never shown", ".env", remote("ftp"), "ZIVI_FILE_UNAVAILABLE"},
      {"FIFO", "pipe.txt", {}, "FILE_REQUIRED"},
      {"link", "link.txt", {}, "FILE_REQUIRED"},
      {"folder", "sub", {}, "FILE_REQUIRED"},
      {"missing file", "missing.txt", {}, "LOCAL_PATH_NOT_FOUND"},
      {"8 MiB + 1", "over.txt", {}, "ZIVI_FILE_TOO_LARGE"},
      {"PNG named .txt", "image.txt", {}, "ZIVI_FILE_BINARY"},
      {"NUL past the first bytes", "late-nul.txt", {}, "ZIVI_FILE_BINARY"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    json answer = ask(r.name, r.over);
    EXPECT_EQ(errorCode(answer), r.code) << answer.dump();
    EXPECT_EQ(answer["error"]["stage"], "Ask Zivi about a file");
    EXPECT_FALSE(answer.contains("ziviFile"));
  }
  json notFile = ask("pipe.txt");
  EXPECT_EQ(notFile["error"]["next"],
            "Zivi can read one text file at a time. Links, folders and special files cannot be sent.");
  EXPECT_EQ(ask("notes.py", remote("ftp"))["error"]["title"], "Use SFTP to ask Zivi about server files");
  EXPECT_EQ(ask("over.txt")["error"]["title"], "This file is too large for Zivi");
}

TEST_F(ZiviFileRequest, PreparedFiles) {
  json f = ask("notes.py")["ziviFile"];
  const std::string bytes = "user = 'bob'\npassword = 'Xk9pQ2sLm7Zr'\nprint(user)\n";
  EXPECT_EQ(f["name"], "notes.py");
  EXPECT_EQ(f["language"], "py");
  EXPECT_EQ(f["size"], bytes.size());
  EXPECT_EQ(f["sha256"], sha256Hex(bytes));
  EXPECT_EQ(f["lines"], 3);
  EXPECT_EQ(f["findings"], json::parse(R"([{"type":"password","line":2}])"));
  EXPECT_EQ(f["truncated"], false);
  EXPECT_EQ(f["limit"], 262144);
  const std::string text = f.value("text", "");
  EXPECT_EQ(text.find("Xk9pQ2sLm7Zr"), std::string::npos) << text;
  EXPECT_NE(text.find(secretMask), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("user = 'bob'\n") && text.ends_with("\nprint(user)\n")) << text;
  EXPECT_FALSE(f.contains("range") || f.contains("blocked") || f.contains("reason"));

  // A name that is never shown is answered without being read (a FIFO that
  // would hold the read), here and on a server that cannot be reached.
  for (const json& over : {json::object(), remote("sftp"), remote("")}) {
    json env = ask(".env", over);
    EXPECT_EQ(env["ziviFile"]["blocked"], true) << env.dump();
    EXPECT_EQ(env["ziviFile"]["reason"], "env");
    EXPECT_FALSE(env["ziviFile"].contains("sha256"));
  }
  // One that is blocked by what it holds is read first.
  json npmrc = ask(".npmrc")["ziviFile"];
  EXPECT_EQ(npmrc["blocked"], true);
  EXPECT_EQ(npmrc["reason"], "npmrc");
  EXPECT_EQ(npmrc["text"], "");
  EXPECT_EQ(npmrc["sha256"].get<std::string>().size(), 64u);

  json tail = ask("ten.txt", range(2, 99))["ziviFile"];
  EXPECT_EQ(tail["text"], tenLines.substr(2));
  EXPECT_EQ(tail["range"], json::parse(R"({"from":2,"to":10})"));
  EXPECT_EQ(tail["truncated"], true);
  json whole = ask("ten.txt", range(1, 10))["ziviFile"];
  EXPECT_EQ(whole["text"], tenLines);
  EXPECT_EQ(whole["truncated"], false);
  EXPECT_EQ(whole["lines"], 10);

  // Exactly the limit is read, and cut to what is sent.
  json limit = ask("limit.txt")["ziviFile"];
  EXPECT_EQ(limit["size"], ziviFileMaxBytes);
  EXPECT_EQ(limit["truncated"], true);
  EXPECT_LE(limit["text"].get<std::string>().size(), static_cast<std::size_t>(ziviExcerptMaxBytes));
}

TEST(ZiviSnapshotRules, ANulAmongTheFirstBytesRefusesTheFileBeforeTheRest) {
  // The reader alone refuses it; the rest of the text is checked later.
  tempFolder t;
  writeFile(t / "nul.txt", std::string("ab\0", 3) + std::string(1 << 20, 'c'));
  writeFile(t / "late.txt", std::string(20, 'a') + std::string(1, '\0'));
  auto refused = readLocalSnapshot(t.path(), "nul.txt", ziviSnapshotRules());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().code, "ZIVI_FILE_BINARY");
  EXPECT_TRUE(readLocalSnapshot(t.path(), "late.txt", ziviSnapshotRules()));
}

}  // namespace
}  // namespace corvidel::testing
