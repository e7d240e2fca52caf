// The data folder on a disk that fills up, then turns read-only, under a
// running engine: each store's answer keeps its code and title and says in
// its next step what kept the folder from being written and which folder it
// is; what was stored before stays whole and no temporary file is left.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>

#include "missing_peer.hpp"
#include "scratch_mount.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

// Room for the engine's first files and one saved server, and little more.
constexpr const char* dataDisk = "128k";

// Writes a file until the disk refuses more; false when it never did.
bool fillDisk(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  bool full = false;
  for (int i = 0; i < 1 << 16 && !full; ++i) full = ::write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
  ::close(fd);
  return full;
}

// The temporary files a store writes beside its file: hidden names.
std::vector<std::string> hiddenNames(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().front() == '.') out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

struct storeWrite {
  json request;
  const char* code;
  const char* title;
};

TEST(FullDataFolder, EveryStoreNamesTheCauseAndKeepsWhatItHad) {
  tempFolder tmp;
  scratchMount disk(tmp / "data", dataDisk);
  if (!disk.mounted()) CORVIDEL_PEER_MISSING(disk.reason());
  const std::string data = disk.path();
  engineProcess engine(data);
  ASSERT_TRUE(engine.started());
  const json server = {{"name", "one"}, {"profile", {{"protocol", "sftp"}, {"host", "h.example"}, {"user", "u"}, {"port", 22}}}};
  ASSERT_EQ(errorCode(engine.api({{"action", "save-site"}, {"site", server}})), "none");
  const std::string sitesBefore = readFile(data + "/sites.json");
  writeFile(data + "/history.jsonl", "{\"seq\":1,\"result\":\"completed\",\"source\":\"/a\"}\n", 0600);
  const auto hiddenBefore = hiddenNames(data);

  json other = server;
  other["name"] = "two";
  const storeWrite writes[] = {
      {{{"action", "save-site"}, {"site", other}}, "SITE_STORE", "Could not update saved servers"},
      {{{"action", "set-default-local-path"}, {"path", tmp.path()}}, "SETTINGS_STORE", "The settings could not be saved"},
      {{{"action", "set-bandwidth"}, {"uploadKBps", 100}, {"downloadKBps", 0}}, "SETTINGS_STORE",
       "The speed limit could not be saved"},
      {{{"action", "save-queue"}, {"jobs", json::array()}}, "QUEUE_STORE",
       "The transfer queue could not be saved or restored"},
  };
  const std::string fullHead = "The disk that holds Corvidel's settings folder " + data + " is full: 0 B free, ";
  const std::string fullTail = " needed. Free some space on it, then try again.";
  ASSERT_TRUE(fillDisk(tmp / "data/filler"));
  for (const storeWrite& w : writes) {
    json answer = engine.api(w.request);
    SCOPED_TRACE(answer.dump());
    ASSERT_EQ(errorCode(answer), w.code);
    const std::string next = answer["error"].value("next", "");
    EXPECT_EQ(answer["error"]["title"], w.title);
    EXPECT_EQ(next.substr(0, fullHead.size()), fullHead);
    EXPECT_TRUE(next.ends_with(fullTail));
    EXPECT_FALSE(answer["error"].value("noRetry", false)) << "freeing space lets the same request go through";
  }
  EXPECT_EQ(readFile(data + "/sites.json"), sitesBefore);
  EXPECT_EQ(hiddenNames(data), hiddenBefore);

  ASSERT_EQ(::unlink((tmp / "data/filler").c_str()), 0);
  ASSERT_TRUE(disk.makeReadOnly());
  const std::string readOnly = "Corvidel's settings folder " + data +
                               " is on a disk mounted read-only. Make that disk writable, then try again.";
  std::vector<storeWrite> onReadOnly(std::begin(writes), std::end(writes));
  onReadOnly.push_back({{{"action", "history-clear"}}, "HISTORY_STORE",
                        "The transfer history could not be read or changed"});
  for (const storeWrite& w : onReadOnly) {
    json answer = engine.api(w.request);
    SCOPED_TRACE(answer.dump());
    ASSERT_EQ(errorCode(answer), w.code);
    EXPECT_EQ(answer["error"]["title"], w.title);
    EXPECT_EQ(answer["error"]["next"], readOnly);
    EXPECT_TRUE(answer["error"].value("noRetry", false));
  }
  EXPECT_EQ(readFile(data + "/sites.json"), sitesBefore);
}

}  // namespace
}  // namespace corvidel::testing
