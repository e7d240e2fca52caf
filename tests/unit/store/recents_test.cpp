// Recent folders and servers in settings.json, through the engine's actions:
// most recent first within the limits, only saved servers, nothing written
// on bad input, and a damaged file set aside rather than written over.
#include "store/recents.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "api/app.hpp"
#include "api/features.hpp"
#include "api/request.hpp"
#include "api/response.hpp"
#include "servers/sites.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

// These ids are 48 characters long, and the first letter also goes into the server's name and host
// in the fixture below.
const std::string siteA(48, 'a');
const std::string siteB(48, 'b');

// An engine on a temporary data folder with a book of saved servers. data is declared before a
// because a is built from its path, and since members are destroyed in reverse order the folder
// outlives the engine.
struct recentsEngine {
  testing::tempFolder data;
  app a{data.path()};
  recentsEngine(std::vector<std::string> saved = {siteA, siteB}) {
    EXPECT_EQ(startFeatures(a), std::nullopt);
    std::vector<site> sites;
    for (const auto& id : saved) {
      site s;
      s.id = id;
      s.name = "Server " + id.substr(0, 1);
      s.profile = testing::sftpAccount(id.substr(0, 1) + ".example");
      sites.push_back(s);
    }
    // An id that is not in this book is refused with SITE_NOT_FOUND, so the book has to be written
    // before a test adds recent servers or remote folders.
    EXPECT_EQ(writeSites(data.path(), sites, "", {}), std::nullopt);
  }

  // Runs the request through the engine's handler and the response encoder, then parses the text
  // again, so the tests check the encoded JSON and not the response struct. Text that does not
  // parse becomes the string "unparsed", which equals no expected object.
  json call(const std::string& action, const std::string& side = "", const std::string& siteId = "",
            const std::string& path = "") {
    request req;
    req.action = action;
    req.side = side;
    req.siteId = siteId;
    req.path = path;
    auto parsed = parseJSON(encodeResponse(a.handle(context(), req)));
    return parsed ? *parsed : json("unparsed");
  }

  // The paths (or ids) of one list of the last answer, in order.
  static std::vector<std::string> ids(const json& list, const char* key = "path") {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item[key]);
    return out;
  }

  // The raw text lets a test compare the file byte for byte or search it for words that must not
  // be there.
  std::string file() { return testing::readFile(data / "settings.json"); }
};

TEST(Recents, FoldersAndServersComeBackMostRecentFirstAfterARestart) {
  recentsEngine e;
  EXPECT_EQ(e.call("recents"), json::parse(R"({"recents":{"local":[],"remote":[],"servers":[]}})"));
  e.call("add-recent-folder", "local", "", "/srv/one");
  e.call("add-recent-folder", "local", "", "/srv/two");
  e.call("add-recent-folder", "local", "", "/srv/one");  // again: moves up, not twice
  e.call("add-recent-folder", "remote", siteA, "/var/www");
  e.call("add-recent-folder", "remote", siteB, "/home/b");
  e.call("add-recent-server", "", siteA);
  e.call("add-recent-server", "", siteB);

  // A new engine on the same data folder reads what the first one stored.
  app restarted{e.data.path()};
  ASSERT_EQ(startFeatures(restarted), std::nullopt);
  request req;
  req.action = "recents";
  auto answer = json::parse(encodeResponse(restarted.handle(context(), req)))["recents"];
  EXPECT_EQ(recentsEngine::ids(answer["local"]), (std::vector<std::string>{"/srv/one", "/srv/two"}));
  // siteB was added last, so it leads, and the book's own order (A, B) plays no part.
  EXPECT_EQ(recentsEngine::ids(answer["servers"], "siteId"), (std::vector<std::string>{siteB, siteA}));
  ASSERT_EQ(answer["remote"].size(), 2u) << answer.dump();
  // Remote folders are grouped by server, and the group used last comes first.
  EXPECT_EQ(answer["remote"][0]["siteId"], siteB);
  EXPECT_EQ(recentsEngine::ids(answer["remote"][1]["folders"]), (std::vector<std::string>{"/var/www"}));
  // Times are milliseconds since the epoch: 1.6e12 falls in September 2020, while a time given in
  // seconds would be near 1.7e9 and fail here.
  EXPECT_GT(answer["local"][0]["time"].get<std::int64_t>(), 1'600'000'000'000);

  // Nothing but paths, ids and times reaches the file.
  const std::string file = e.file();
  // The fixture saved names such as "Server a" and hosts such as "a.example", so a copy of the
  // server's details in the recents would show up as one of these words.
  for (const char* never : {"example", "Server", "sftp", "user"})
    EXPECT_EQ(file.find(never), std::string::npos) << never << " in " << file;

  answer = e.call("clear-recents");
  EXPECT_EQ(answer, json::parse(R"({"recents":{"local":[],"remote":[],"servers":[]}})"));
}

TEST(Recents, EachListKeepsItsLimit) {
  recentsEngine e;
  // Five more than fit are added, so the oldest must drop out. Counting from 0, the last folder
  // added is number limit + 4, which is the one expected on top.
  for (std::size_t i = 0; i < recentLocalLimit + 5; ++i) e.call("add-recent-folder", "local", "", "/f" + std::to_string(i));
  for (std::size_t i = 0; i < recentRemoteLimit + 5; ++i) e.call("add-recent-folder", "remote", siteA, "/r" + std::to_string(i));
  auto answer = e.call("recents")["recents"];
  ASSERT_EQ(answer["local"].size(), recentLocalLimit);
  EXPECT_EQ(answer["local"][0]["path"], "/f" + std::to_string(recentLocalLimit + 4));
  EXPECT_EQ(answer["remote"][0]["folders"].size(), recentRemoteLimit);

  // Servers: a book of more saved servers than the list keeps.
  std::vector<std::string> many;
  // 47 letters and one hex digit make an id of 48 characters. The digits last only while
  // recentServerLimit + 3 is at most 16.
  for (std::size_t i = 0; i < recentServerLimit + 3; ++i) many.push_back(std::string(47, 'c') + "0123456789abcdef"[i]);
  recentsEngine big(many);
  for (const auto& id : many) big.call("add-recent-server", "", id);
  auto servers = big.call("recents")["recents"]["servers"];
  ASSERT_EQ(servers.size(), recentServerLimit);
  EXPECT_EQ(servers[0]["siteId"], many.back());
}

TEST(Recents, BadInputIsRefusedAndNothingStoredIsLost) {
  // path is a std::string and not a const char* so that a case can carry a zero byte in the
  // middle.
  struct refusal {
    const char* action;
    const char* side;
    std::string siteId;
    std::string path;
    const char* code;
  };
  // The length 4 given for "/a\0b" keeps the part after the zero byte, and the slash before
  // recentPathLimit letters makes that path one byte too long. The ids of 48 f's are well formed
  // but not in the book, so they get a different code from the malformed ones.
  const std::vector<refusal> cases = {
      {"add-recent-folder", "", "", "/srv", "RECENT_INVALID"},
      {"add-recent-folder", "middle", "", "/srv", "RECENT_INVALID"},
      {"add-recent-folder", "local", "", "", "RECENT_INVALID"},
      {"add-recent-folder", "local", "", "relative/path", "RECENT_INVALID"},
      {"add-recent-folder", "local", "", std::string("/a\0b", 4), "RECENT_INVALID"},
      {"add-recent-folder", "local", "", "/" + std::string(recentPathLimit, 'x'), "RECENT_INVALID"},
      {"add-recent-folder", "remote", "", "/srv", "RECENT_INVALID"},
      {"add-recent-folder", "remote", "has space", "/srv", "RECENT_INVALID"},
      {"add-recent-server", "", "", "", "RECENT_INVALID"},
      // A quick connection that was not saved leaves nothing behind.
      {"add-recent-server", "", std::string(48, 'f'), "", "SITE_NOT_FOUND"},
      {"add-recent-folder", "remote", std::string(48, 'f'), "/srv", "SITE_NOT_FOUND"},
  };
  // Something valid is stored first, so that a refusal which emptied or rewrote the file would
  // change its text.
  recentsEngine e;
  e.call("add-recent-folder", "local", "", "/kept");
  e.call("add-recent-server", "", siteA);
  const std::string before = e.file();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.side + " " + c.siteId + " " + c.path.substr(0, 20));
    auto answer = e.call(c.action, c.side, c.siteId, c.path);
    EXPECT_EQ(answer["error"]["code"], c.code) << answer.dump();
    EXPECT_EQ(answer["error"]["title"].is_string(), true) << answer.dump();
    // Compared after each case and not once at the end, so the trace names the input that touched
    // the file.
    EXPECT_EQ(e.file(), before);
  }
}

TEST(Recents, AServerThatIsNoLongerSavedIsForgotten) {
  recentsEngine e;
  e.call("add-recent-server", "", siteA);
  e.call("add-recent-server", "", siteB);
  e.call("add-recent-folder", "remote", siteB, "/b");
  site kept;
  kept.id = siteA;
  kept.name = "Server a";
  kept.profile = testing::sftpAccount("a.example");
  // The book is replaced as a whole, which leaves siteB out while the recents still refer to it.
  ASSERT_EQ(writeSites(e.data.path(), {kept}, "", {}), std::nullopt);
  auto answer = e.call("recents")["recents"];
  EXPECT_EQ(recentsEngine::ids(answer["servers"], "siteId"), std::vector<std::string>{siteA});
  EXPECT_TRUE(answer["remote"].empty()) << answer.dump();
  // After the recents are asked for, the id is gone from the file too, not just from the answer.
  EXPECT_EQ(e.file().find(siteB), std::string::npos);
}

TEST(Recents, AHandEditedRecordKeepsWhatIsValid) {
  recentsEngine e;
  // Of the local entries only the first "/ok" counts: "rel" is relative, the second "/ok" is a
  // duplicate and does not bring its later time, "x" is no object and the last has no path. The
  // remote folder without a time gets 0, and a list of the wrong type reads as empty.
  testing::writeFile(e.data / "settings.json", R"({"defaultLocalPath":"/srv","recents":{
      "local":[{"path":"/ok","time":5},{"path":"rel"},{"path":"/ok","time":6},"x",{"time":1}],
      "remote":[{"siteId":")" + siteA + R"(","folders":[{"path":"/w"}]},{"siteId":"bad id","folders":[{"path":"/x"}]}],
      "servers":"none"}})");
  auto answer = e.call("recents")["recents"];
  EXPECT_EQ(answer, json::parse(R"({"local":[{"path":"/ok","time":5}],"remote":[{"siteId":")" + siteA +
                                R"(","folders":[{"path":"/w","time":0}]}],"servers":[]})"));
  // The next write keeps the unrelated key and puts the new folder in front of the entry that was
  // still valid.
  e.call("add-recent-folder", "local", "", "/new");
  auto stored = parseJSON(e.file());
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["defaultLocalPath"], "/srv");
  EXPECT_EQ(recentsEngine::ids((*stored)["recents"]["local"]), (std::vector<std::string>{"/new", "/ok"}));
}

TEST(Recents, ADamagedFileIsSetAsideAndTheAnswerSaysSo) {
  recentsEngine e;
  // The text ends after a comma with the outer object still open, so it does not parse although
  // the entry inside looks whole.
  const std::string damaged = R"({"recents":{"local":[{"path":"/mine","time":1}]},)";
  testing::writeFile(e.data / "settings.json", damaged);
  auto answer = e.call("add-recent-folder", "local", "", "/next");
  EXPECT_EQ(answer["notice"]["code"], "SETTINGS_SET_ASIDE") << answer.dump();
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(e.data.path()))
    if (entry.path().filename().string().starts_with("settings-unreadable-"))
      kept = testing::readFile(entry.path().string()) == damaged;
  EXPECT_TRUE(kept) << "the damaged file was not kept aside";

  // That the unlink succeeds also shows that the add above wrote a new settings.json. The name
  // must be free before a directory can take it.
  ASSERT_EQ(::unlink((e.data / "settings.json").c_str()), 0);
  ASSERT_EQ(::mkdir((e.data / "settings.json").c_str(), 0700), 0);  // read fails, even for root
  EXPECT_EQ(e.call("recents")["error"]["code"], "SETTINGS_STORE");
}

}  // namespace
}  // namespace corvidel
