// The FTP actions through the running engine and its built-in demo server:
// connect, listing a folder of the tab, new folders, the tab's account
// check, and disconnect.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace corvidel {
namespace {

using testing::engineProcess;
using testing::tempFolder;

// The account sent with each request. The defaults are those the tab signs in with; the tests
// change the protocol or the user to get an account that the tab must not serve.
json demo(const std::string& protocol = "ftp", const std::string& user = "kiwi") {
  return {{"protocol", protocol}, {"host", "demo.corvidel.invalid"}, {"port", 21}, {"user", user}, {"key", ""}};
}

// Keeps the order of the listing, so comparisons also check the sorting. Call it only on an answer
// already checked for an error.
std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list["entries"]) out.push_back(e["name"].get<std::string>());
  return out;
}

// Runs against one engine, so every step builds on the tabs and folders left by those before it.
// The empty connection id is a tab of its own and stays signed in throughout, while tab-2 exists
// only between its connect and its disconnect.
TEST(FTPActions, DemoServerThroughTheEngine) {
  tempFolder data;
  engineProcess engine(data.path());
  ASSERT_TRUE(engine.started());

  json connected = engine.api({{"action", "connect"}, {"connectionId", ""}, {"profile", demo()}, {"password", "kiwi"}});
  ASSERT_FALSE(connected.contains("error")) << connected.dump();
  EXPECT_EQ(connected["list"]["path"], "/");
  // Last place shows that folders are listed before files: by name alone README.txt would come
  // before the reports folder.
  EXPECT_EQ(names(connected["list"]).back(), "README.txt");
  EXPECT_EQ(connected["profile"]["host"], "demo.corvidel.invalid");
  // The account is sent back to the caller, but the password must not be.
  EXPECT_FALSE(connected["profile"].contains("password"));
  struct stat st {};
  EXPECT_EQ(::stat((data / "demo-server/README.txt").c_str(), &st), 0);  // the data folder's demo-server

  // No password is sent: the listing runs on the connection the tab already holds.
  json listed = engine.api({{"action", "remote"}, {"connectionId", ""}, {"profile", demo()}, {"path", "/public_html"}});
  ASSERT_FALSE(listed.contains("error")) << listed.dump();
  EXPECT_EQ(listed["list"]["parent"], "/");
  EXPECT_EQ(listed["list"]["entries"][0]["name"], "css");
  EXPECT_EQ(listed["list"]["entries"][0]["kind"], "folder");

  json made = engine.api({{"action", "mkdir-remote"}, {"connectionId", ""}, {"profile", demo()}, {"path", "/"},
                          {"name", "Fresh beans"}});
  EXPECT_FALSE(made.contains("error")) << made.dump();
  // Looks at the disk instead of asking for another listing, so the folder is confirmed without
  // the engine's word.
  EXPECT_EQ(::stat((data / "demo-server/Fresh beans").c_str(), &st), 0);
  // Repeats the request exactly. The folder now exists, and the server's 550 reply comes back as
  // the code FTP_550 with a title that names the action.
  json again = engine.api({{"action", "mkdir-remote"}, {"connectionId", ""}, {"profile", demo()}, {"path", "/"},
                           {"name", "Fresh beans"}});
  EXPECT_EQ(again["error"]["code"], "FTP_550");
  EXPECT_EQ(again["error"]["title"], "The server refused to create the folder");
  json badName = engine.api({{"action", "mkdir-remote"}, {"connectionId", ""}, {"profile", demo()}, {"path", "/"},
                             {"name", ".hidden"}});
  // A name rule answers here, not an FTP reply code as for the folder that already exists.
  EXPECT_EQ(badName["error"]["code"], "INVALID_FOLDER_NAME");

  // The tab's connection serves only the account it signed in to.
  json other = engine.api({{"action", "remote"}, {"connectionId", ""}, {"profile", demo("ftp", "someone")}, {"path", "/"}});
  EXPECT_EQ(other["error"]["code"], "PASSWORD_REQUIRED");
  // Host and user are the same, but FTPS counts as another account than FTP.
  json otherMode = engine.api({{"action", "remote"}, {"connectionId", ""}, {"profile", demo("ftps")}, {"path", "/"}});
  EXPECT_EQ(otherMode["error"]["code"], "PASSWORD_REQUIRED");
  // Must run before the FTPS connect below, which gives tab-2 a connection.
  json noTab = engine.api({{"action", "remote"}, {"connectionId", "tab-2"}, {"profile", demo()}, {"path", "/"}});
  EXPECT_EQ(noTab["error"]["code"], "PASSWORD_REQUIRED");

  // A failed connect leaves the tab's connection as it was.
  json wrong = engine.api({{"action", "connect"}, {"connectionId", ""}, {"profile", demo()}, {"password", "tea"}});
  EXPECT_EQ(wrong["error"]["code"], "LOGIN_REJECTED");
  EXPECT_FALSE(engine.api({{"action", "remote"}, {"connectionId", ""}, {"profile", demo()}, {"path", "/"}})
                   .contains("error"));

  // FTPS to the demo server needs no review; a second tab holds it.
  json secure = engine.api({{"action", "connect"}, {"connectionId", "tab-2"}, {"profile", demo("ftps")},
                            {"password", "kiwi"}});
  ASSERT_FALSE(secure.contains("error")) << secure.dump();
  json secureList = engine.api({{"action", "remote"}, {"connectionId", "tab-2"}, {"profile", demo("ftps")},
                                {"path", "/reports"}});
  ASSERT_FALSE(secureList.contains("error")) << secureList.dump();
  // The full list is compared, so a missing, extra or misplaced entry fails the test.
  EXPECT_EQ(names(secureList["list"]), (std::vector<std::string>{"notes.md", "sales-2026-q3.csv"}));

  EXPECT_FALSE(engine.api({{"action", "disconnect"}, {"connectionId", "tab-2"}}).contains("error"));
  // The account and tab are those that listed a folder just before, so the refusal can only come
  // from the disconnect.
  json gone = engine.api({{"action", "remote"}, {"connectionId", "tab-2"}, {"profile", demo("ftps")}, {"path", "/"}});
  EXPECT_EQ(gone["error"]["code"], "PASSWORD_REQUIRED");

  // A password with a line break is refused before anything is dialled.
  json broken = engine.api({{"action", "connect"}, {"connectionId", "tab-3"}, {"profile", demo()},
                            {"password", "ki\nwi"}});
  // FTP reports such a password as one still to be given, whereas an SFTP connect answers
  // LOGIN_REJECTED for a line break.
  EXPECT_EQ(broken["error"]["code"], "PASSWORD_REQUIRED");
}

// Shows that the login in the settings replaces the built-in one and is not added to it.
TEST(FTPActions, DemoLoginIsASetting) {
  tempFolder data;
  // Written before the engine starts, so the login is in place for its first request.
  testing::writeFile(data / "settings.json", R"({"demoLogin":{"user":"roaster","password":"beans"}})", 0600);
  engineProcess engine(data.path());
  ASSERT_TRUE(engine.started());
  // The pair that signs in without this setting is now refused.
  json kiwi = engine.api({{"action", "connect"}, {"connectionId", ""}, {"profile", demo()}, {"password", "kiwi"}});
  EXPECT_EQ(kiwi["error"]["code"], "LOGIN_REJECTED");
  // The user in the profile must change along with the password, as the login is checked as a
  // pair.
  json roaster = engine.api({{"action", "connect"}, {"connectionId", ""}, {"profile", demo("ftp", "roaster")},
                             {"password", "beans"}});
  EXPECT_FALSE(roaster.contains("error")) << roaster.dump();
}

}  // namespace
}  // namespace corvidel
