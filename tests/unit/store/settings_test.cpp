/*
 * Exercises the store that keeps one JSON document in the data folder and changes it a key at a
 * time, and then the default start folder that is built on it. The store tests look at the file
 * itself as well as at the answers, so its layout, its mode and the names left beside it count
 * too. A damaged document is moved aside and replaced, while one that cannot be read blocks the
 * write. Threads and then processes write to one folder at once to show that no change is lost.
 * Reads and writes return an error or nothing, so ASSERT_FALSE around a call means that it worked.
 */
#include "store/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "api/request.hpp"
#include "api/response.hpp"
#include "api/actions/local.hpp"
#include "api/app.hpp"
#include "processes_at_once.hpp"
#include "store/recents.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

// A value type for one settings key. The fields() table is what connects the member to its JSON
// name, so the store can encode and decode it.
struct limits {
  std::int64_t uploadKBps = 0;
  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("uploadKBps", &limits::uploadKBps));
  }
};

// Reads the file without going through the store, so a mistake shared by its reader and writer
// cannot hide.
json settingsFileJSON(const testing::tempFolder& t) {
  auto parsed = parseJSON(testing::readFile(t / "settings.json"));
  return parsed ? *parsed : json("unparsed");
}

TEST(Settings, ReadsWhatWasWrittenAndReportsWhatIsMissing) {
  testing::tempFolder t;
  limits l;
  // A missing file and a missing key both report ENOENT, so a caller can treat either one as "not
  // set" with a single check.
  auto missingFile = readSettingsKey(t.path(), "bandwidth", l);
  ASSERT_TRUE(missingFile);
  EXPECT_TRUE(missingFile->is(ENOENT));

  ASSERT_FALSE(writeSettingsKey(t.path(), "bandwidth", limits{512}));
  ASSERT_FALSE(readSettingsKey(t.path(), "bandwidth", l));
  EXPECT_EQ(l.uploadKBps, 512);

  auto missingKey = readSettingsKey(t.path(), "transferFilters", l);
  ASSERT_TRUE(missingKey);
  EXPECT_TRUE(missingKey->is(ENOENT));
  std::string wrongType;
  // The key exists but holds an object, which must come back as an error and not as an empty
  // string.
  EXPECT_TRUE(readSettingsKey(t.path(), "bandwidth", wrongType));

  // Writing nullopt removes the key. The file stays behind as an empty object and is not deleted.
  ASSERT_FALSE(writeSettingsKey(t.path(), "bandwidth", std::nullopt));
  EXPECT_EQ(testing::readFile(t / "settings.json"), "{}");
}

TEST(Settings, FileIsSortedIndentedPrivateAndKeepsUnknownKeys) {
  testing::tempFolder t;
  // The file starts with mode 0644 on purpose, so that the check for 0600 below shows the write
  // narrowing it and not just creating it that way.
  testing::writeFile(t / "settings.json",
                     R"({"zNewerFeature":{"b":1,"a":[true,null]},"defaultLocalPath":"/srv"})", 0644);
  ASSERT_FALSE(writeSettingsKey(t.path(), "bandwidth", json{{"uploadKBps", 5}}));
  // Sorted keys, two-space indent, no newline at the end; the unknown value
  // keeps its own inner order.
  EXPECT_EQ(testing::readFile(t / "settings.json"),
            "{\n  \"bandwidth\": {\n    \"uploadKBps\": 5\n  },\n  \"defaultLocalPath\": \"/srv\",\n"
            "  \"zNewerFeature\": {\n    \"b\": 1,\n    \"a\": [\n      true,\n      null\n    ]\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat((t / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  auto names = testing::runProgram({"ls", "-A", t.path()});
  // The listing includes dot files, so a temporary file with a hidden name would be caught as
  // well. settings.lock stays in the folder after the write.
  EXPECT_EQ(names.out, "settings.json\nsettings.lock\n");
}

// The user's other keys may still be in a damaged file: it is kept under a
// dated name before the next write, and the next settings answer says so.
TEST(Settings, DamagedFileIsSetAsideBeforeTheNextWrite) {
  // The damage may be met first by a read or by the write itself, and both paths must end with the
  // same file kept aside.
  for (bool readFirst : {true, false}) {
    // The last three are valid JSON, but the settings must be an object, so they count as damaged
    // too.
    for (const char* damaged : {"{not json", "null", "[1,2]", "\"text\""}) {
      SCOPED_TRACE(std::string(damaged) + (readFirst ? ", read first" : ", written first"));
      testing::tempFolder t;
      testing::writeFile(t / "settings.json", damaged);
      std::string value;
      if (readFirst) {
        EXPECT_TRUE(readSettingsKey(t.path(), "defaultLocalPath", value));
      }
      ASSERT_FALSE(writeSettingsKey(t.path(), "defaultLocalPath", json("/srv")));
      EXPECT_EQ(settingsFileJSON(t), json({{"defaultLocalPath", "/srv"}}));
      auto names = testing::runProgram({"ls", "-A", t.path()}).out;
      const auto at = names.find("settings-unreadable-");
      ASSERT_NE(at, std::string::npos) << names;
      // Cuts the one name out of the listing, from the prefix up to the end of its line.
      const std::string aside = names.substr(at, names.find('\n', at) - at);
      EXPECT_EQ(testing::readFile(t / aside), damaged);
      auto notice = takeSettingsNotice(t.path());
      ASSERT_TRUE(notice);
      EXPECT_EQ(notice->code, "SETTINGS_SET_ASIDE");
      EXPECT_NE(notice->next.find(aside), std::string::npos) << notice->next;
      // Taking the notice also clears it, so it is reported once and not with later answers.
      EXPECT_FALSE(takeSettingsNotice(t.path()));
    }
  }
}

TEST(Settings, UnreadableFileBlocksEveryWrite) {
  testing::tempFolder t;
  ::mkdir((t / "settings.json").c_str(), 0700);  // reading it fails with EISDIR
  // The content may be intact behind a failed read, so the write has to fail here and must not set
  // anything aside as it does for a damaged file.
  EXPECT_TRUE(writeSettingsKey(t.path(), "bandwidth", json(1)));
  struct stat st {};
  ASSERT_EQ(::stat((t / "settings.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Settings, ConcurrentWritersOfDifferentKeysBothSurvive) {
  testing::tempFolder t;
  constexpr int rounds = 50;
  // Each thread rewrites its own key 50 times. If a write used a document read before the other
  // thread's change, the other key would go back to an older value or vanish.
  auto writer = [&](std::string key) {
    for (int i = 0; i < rounds; ++i) EXPECT_FALSE(writeSettingsKey(t.path(), key, json(i)));
  };
  std::jthread a(writer, "alpha"), b(writer, "beta");
  // Both threads have to finish before the file is read, or the last values (49 each) might not be
  // there yet.
  a.join();
  b.join();
  EXPECT_EQ(settingsFileJSON(t), json({{"alpha", rounds - 1}, {"beta", rounds - 1}}));
}

// Two engines that ever meet on one folder: each write reads the whole
// document and writes it back, and a key's own read-change-write (the
// recent folders) does the same within the key. Two processes at once, each
// with keys and recent folders of its own: nothing either wrote is lost.
TEST(Settings, TwoProcessesWritingAtOnceLoseNoKeyAndNoRecentFolder) {
  testing::tempFolder t;
  constexpr int keys = 30, folders = 10;  // two times ten stays within the recent folders' limit
  auto writer = [&](std::string who) {
    // The inner function keeps its own copy of who, because the parameter is gone once writer
    // returns. Failures are returned as false, which runAtOnce reports as something other than 0.
    return [&t, who] {
      for (int i = 0; i < keys; ++i)
        if (writeSettingsKey(t.path(), who + std::to_string(i), json(i))) return false;
      for (int i = 0; i < folders; ++i)
        if (!addRecentFolder(t.path(), "local", "", "/" + who + std::to_string(i), i)) return false;
      return true;
    };
  };
  EXPECT_EQ(testing::runAtOnce({writer("a"), writer("b")}), (std::vector<int>{0, 0})) << "a write failed or hung";
  json stored = settingsFileJSON(t);
  for (const char* who : {"a", "b"})
    for (int i = 0; i < keys; ++i) EXPECT_EQ(stored.value(who + std::to_string(i), json()), json(i)) << who << i;
  auto recents = readRecents(t.path());
  ASSERT_TRUE(recents);
  // A set, because the order depends on how the two processes interleave. Only the number of
  // different paths is fixed: 2 times 10.
  std::set<std::string> paths;
  for (const auto& f : recents->local) paths.insert(f.path);
  EXPECT_EQ(paths.size(), 2u * folders) << stored.dump();
}

TEST(DefaultLocalPath, ActionsStoreTheCleanFolderAndCheckIt) {
  testing::tempFolder data, folders;
  ::mkdir((folders / "Sites").c_str(), 0755);
  testing::writeFile(folders / "file.txt", "x");
  app a(data.path());
  context ctx;

  // Calls the request function directly, so the test needs no started features and can look at the
  // response before it is encoded.
  auto call = [&](std::string action, std::string path) {
    request req;
    req.action = std::move(action);
    req.path = std::move(path);
    return defaultLocalPathRequest(a, ctx, req);
  };

  // An empty code means the path is accepted. stored and available are what a later question must
  // answer after this row.
  struct row {
    std::string path, code, stored;
    bool available;
  };
  const std::string sites = folders / "Sites";
  // The rows run in order on one data folder. The first stores the cleaned path, the refused ones
  // must leave it in place, and the empty path at the end clears it.
  const row rows[] = {
      {folders.path() + "//Sites/", "", sites, true},
      {"relative/Sites", "DEFAULT_FOLDER_INVALID", sites, true},
      {"/" + std::string(4096, 'x'), "DEFAULT_FOLDER_INVALID", sites, true},
      {std::string("/tmp\0x", 6), "DEFAULT_FOLDER_INVALID", sites, true},
      {folders / "file.txt", "DEFAULT_FOLDER_MISSING", sites, true},
      {folders / "nowhere", "DEFAULT_FOLDER_MISSING", sites, true},
      {"", "", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto set = call("set-default-local-path", r.path);
    if (r.code.empty()) {
      EXPECT_FALSE(set.error);
    } else {
      ASSERT_TRUE(set.error);
      EXPECT_EQ(set.error->code, r.code);
      EXPECT_EQ(set.error->stage, "Settings");
    }
    // Asked after refused rows as well, since a refusal that still changed the stored folder would
    // show only here.
    auto got = call("default-local-path", "");
    ASSERT_TRUE(got.defaultLocalPath);
    EXPECT_EQ(got.defaultLocalPath->path, r.stored);
    EXPECT_EQ(got.defaultLocalPath->available, r.available);
  }
  EXPECT_FALSE(settingsFileJSON(data).contains("defaultLocalPath"));  // the empty path removed the key
}

TEST(DefaultLocalPath, StartFolderIsTheStoredDefaultWhileItExists) {
  testing::tempFolder data, folders;
  const std::string sites = folders / "Sites";
  ::mkdir(sites.c_str(), 0755);
  app a(data.path());
  // With nothing stored and no path given the result is empty. Once a default is stored it fills
  // that gap, but a path that is given goes before it.
  EXPECT_EQ(startLocalPath(a.data, ""), "");
  ASSERT_FALSE(writeSettingsKey(data.path(), "defaultLocalPath", json(sites)));
  EXPECT_EQ(startLocalPath(a.data, ""), sites);
  EXPECT_EQ(startLocalPath(a.data, "/srv"), "/srv");
  ::rmdir(sites.c_str());
  // The stored folder no longer exists, so the answer is the same as with no default at all.
  EXPECT_EQ(startLocalPath(a.data, ""), "");
  // A default that went missing is kept and reported unavailable.
  request req;
  req.action = "default-local-path";
  auto got = defaultLocalPathRequest(a, context(), req);
  ASSERT_TRUE(got.defaultLocalPath);
  EXPECT_EQ(got.defaultLocalPath->path, sites);
  EXPECT_FALSE(got.defaultLocalPath->available);
}

}  // namespace
}  // namespace corvidel
