// Every store of the data folder against what a crash, a hand edit or
// another program can leave in its place: garbage, half a file, a file far
// too large, a FIFO, a symbolic link. Each is judged by the disk (the file
// still there as it was, or set aside whole under a dated name; nothing
// lost) and by the answers (they come, so nothing blocked on the file).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace corvidel::testing {
namespace {

namespace fs = std::filesystem;

enum class damage { garbage, half, huge, fifo, link };

const char* nameOf(damage d) {
  switch (d) {
    case damage::garbage: return "garbage";
    case damage::half: return "half a file";
    case damage::huge: return "100 MB";
    case damage::fifo: return "FIFO";
    case damage::link: return "link";
  }
  return "?";
}

constexpr off_t hugeSize = 100 * 1000 * 1000;
const std::string garbageText = std::string("\x00\xff{{not json at all", 20) + "\n";

struct store {
  std::string file;
  json read;               // the action that reads it
  std::string setAsideAs;  // the prefix it is set aside under; "" when it is kept as it is
  std::string code;        // the notice (set aside) or the error (kept) of the answer
  std::string whole;       // what the engine could have written
};

const std::string pinDigest(64, 'a');

std::vector<store> stores() {
  return {
      {"settings.json", {{"action", "transfer-filters"}}, "settings-unreadable-", "SETTINGS_SET_ASIDE",
       "{\n  \"defaultLocalPath\": \"/srv/www\",\n  \"transferFilters\": {\n    \"enabled\": true,\n"
       "    \"patterns\": [\"*.secret\", \"build\"]\n  }\n}"},
      {"queue.json", {{"action", "load-queue"}}, "queue-unreadable-", "QUEUE_SET_ASIDE",
       "[\n  {\"id\": 1, \"kind\": \"upload\", \"status\": \"Waiting\"}\n]\n"},
      {"sync-profiles.json", {{"action", "sync-profiles"}}, "sync-profiles-unreadable-", "SYNC_PROFILES_SET_ASIDE",
       "{\n  \"version\": 2,\n  \"profiles\": []\n}\n"},
      {"sites.json", {{"action", "sites"}}, "", "SITE_STORE",
       "{\n  \"sites\": [],\n  \"last\": \"\",\n  \"localBookmarks\": [{\"name\": \"Work\", \"path\": \"/srv\"}]\n}\n"},
      {"history.jsonl", {{"action", "history"}}, "", "HISTORY_STORE",
       "{\"seq\":1,\"result\":\"Done\",\"source\":\"/a\"}\n{\"seq\":2,\"result\":\"Done\",\"source\":\"/b\"}\n"},
      {"host-" + pinDigest, {{"action", "host-keys"}}, "", "",
       "127.0.0.1:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBmDyvXrO3BoJW3dqqfhlRbnJTL3ivVyKjwCdVrtqSSd\n"},
      {"ftps-" + pinDigest, {{"action", "host-keys"}}, "", "",
       "{\"endpoint\":\"127.0.0.1:990\",\"fingerprint\":\"" + std::string(64, 'b') + "\"}\n"},
  };
}

// Puts the damage in the store's place; a link leads to a whole file outside.
void plant(const std::string& data, const std::string& outside, const store& s, damage d) {
  const std::string path = data + "/" + s.file;
  switch (d) {
    case damage::garbage: writeFile(path, garbageText, 0600); break;
    case damage::half: writeFile(path, s.whole.substr(0, s.whole.size() / 2), 0600); break;
    case damage::huge:
      writeFile(path, s.whole, 0600);
      ASSERT_EQ(::truncate(path.c_str(), hugeSize), 0);
      break;
    case damage::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case damage::link:
      writeFile(outside, s.whole, 0600);
      ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
      break;
  }
}

// The planted thing is at `path` exactly as it was planted.
void expectPlanted(const std::string& path, const std::string& outside, const store& s, damage d,
                   const std::string& what) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << what << ": " << path;
  switch (d) {
    case damage::garbage: EXPECT_EQ(readFile(path), garbageText) << what; break;
    case damage::half: EXPECT_EQ(readFile(path), s.whole.substr(0, s.whole.size() / 2)) << what; break;
    case damage::huge:
      EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
      EXPECT_EQ(st.st_size, hugeSize) << what;
      break;
    case damage::fifo: EXPECT_TRUE(S_ISFIFO(st.st_mode)) << what; break;
    case damage::link: {
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << what;
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(path, ec).string(), outside) << what;
      EXPECT_EQ(readFile(outside), s.whole) << what;
      break;
    }
  }
}

std::vector<std::string> namesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// One store with one damage, on an engine of its own; a failed assertion
// ends only this case.
void checkCase(const store& s, damage d) {
  const std::string what = s.file + " as " + nameOf(d);
  tempFolder tmp;
  const std::string data = tmp / "data", outside = tmp / "elsewhere.json";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  plant(data, outside, s, d);
  engineProcess engine(data);
  ASSERT_TRUE(engine.started()) << what;

  json answer = engine.api(s.read);
  ASSERT_FALSE(answer.contains("transport")) << what << ": no answer";
  // A gated action after it is admitted: no read kept the work gate.
  EXPECT_NE(errorCode(engine.api({{"action", "default-local-path"}})), "BUSY") << what;

  if (!s.setAsideAs.empty()) {
    EXPECT_EQ(errorCode(answer), "none") << what << ": " << answer.dump();
    ASSERT_TRUE(answer.contains("notice")) << what << ": " << answer.dump();
    EXPECT_EQ(answer["notice"]["code"], s.code) << what;
    auto aside = namesStartingWith(data, s.setAsideAs);
    ASSERT_EQ(aside.size(), 1u) << what;
    EXPECT_NE(answer["notice"].value("next", "").find(aside[0]), std::string::npos) << what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(data + "/" + s.file))) << what;
    expectPlanted(data + "/" + aside[0], outside, s, d, what);
    return;
  }
  expectPlanted(data + "/" + s.file, outside, s, d, what);
  if (s.file == "sites.json") {
    EXPECT_EQ(errorCode(answer), "SITE_STORE") << what;
    const json shown = answer.value("error", json::object());
    EXPECT_EQ(shown.value("title", ""), "The saved servers file is damaged") << what;
    EXPECT_NE(shown.value("next", "").find("left sites.json"), std::string::npos) << what;
    // A change of the book is refused too, and the file stays.
    answer = engine.api({{"action", "add-bookmark"}, {"side", "local"}, {"path", "/tmp"}, {"name", "T"}});
    EXPECT_EQ(errorCode(answer), "SITE_STORE") << what;
    expectPlanted(data + "/" + s.file, outside, s, d, what);
  } else if (s.file == "history.jsonl") {
    // Lines that do not parse are skipped; a file that is not one the
    // engine wrote cannot be read at all.
    const bool foreign = d == damage::huge || d == damage::fifo || d == damage::link;
    EXPECT_EQ(errorCode(answer), foreign ? s.code : "none") << what << ": " << answer.dump();
  } else {
    // A pin the list cannot read is still listed, so it can be removed.
    ASSERT_TRUE(answer.contains("hostKeys")) << what << ": " << answer.dump();
    ASSERT_EQ(answer["hostKeys"].size(), 1u) << what;
    const json& pin = answer["hostKeys"][0];
    EXPECT_FALSE(pin.contains("fingerprint")) << what << ": " << pin.dump();
    const std::string id = pin["id"];
    answer = engine.api({{"action", "forget-host-key"}, {"hostKeyId", id}});
    EXPECT_EQ(errorCode(answer), "none") << what << ": " << answer.dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status(data + "/" + s.file))) << what;
    if (d == damage::link) {
      EXPECT_EQ(readFile(outside), s.whole) << what;
    }
  }
}

TEST(DamagedStores, NothingIsLostAndNothingBlocks) {
  for (const store& s : stores())
    for (damage d : {damage::garbage, damage::half, damage::huge, damage::fifo, damage::link}) checkCase(s, d);
}

// A damaged settings file is set aside before anything writes a new one; the
// notice comes once, with the next settings answer.
TEST(DamagedStores, SettingsAreSetAsideBeforeTheNextWrite) {
  tempFolder tmp;
  const std::string data = tmp / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  const std::string before =
      "{\n  \"defaultLocalPath\": \"/srv/www\",\n  \"transferFilters\": {\n    \"enabled\": true,\n"
      "    \"patterns\": [\"*.secret\"";  // cut short, as a full disk leaves it
  writeFile(data + "/settings.json", before, 0600);
  engineProcess engine(data);
  ASSERT_TRUE(engine.started());

  json answer = engine.api({{"action", "set-bandwidth"}, {"uploadKBps", 100}, {"downloadKBps", 0}});
  ASSERT_EQ(errorCode(answer), "none") << answer.dump();
  ASSERT_TRUE(answer.contains("notice")) << answer.dump();
  EXPECT_EQ(answer["notice"]["code"], "SETTINGS_SET_ASIDE");
  EXPECT_EQ(answer["notice"]["warning"], true);
  auto aside = namesStartingWith(data, "settings-unreadable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(data + "/" + aside[0]), before);
  EXPECT_NE(answer["notice"]["next"].get<std::string>().find(aside[0]), std::string::npos);
  auto written = parseJSON(readFile(data + "/settings.json"));
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->contains("bandwidth"));

  // Told once; the new file is read as it is from then on.
  for (const char* action : {"bandwidth", "transfer-filters", "default-local-path", "page-records"}) {
    answer = engine.api({{"action", action}});
    EXPECT_EQ(errorCode(answer), "none") << action;
    EXPECT_FALSE(answer.contains("notice")) << action << ": " << answer.dump();
  }
  EXPECT_EQ(namesStartingWith(data, "settings-unreadable-").size(), 1u);

  // Damaged again while the engine runs: set aside under a name of its own.
  writeFile(data + "/settings.json", "{\"bandwidth\":", 0600);
  answer = engine.api({{"action", "default-local-path"}});
  ASSERT_TRUE(answer.contains("notice")) << answer.dump();
  EXPECT_EQ(namesStartingWith(data, "settings-unreadable-").size(), 2u);
  EXPECT_EQ(readFile(data + "/" + aside[0]), before);
}

}  // namespace
}  // namespace corvidel::testing
