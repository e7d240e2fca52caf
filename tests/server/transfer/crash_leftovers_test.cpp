// The engine killed in the middle of a transfer against real servers, then
// started again on the same data folder: an upload's temporary left on the
// server goes at the next upload into its folder once it is old enough,
// while a young one of the same form, another name and a link of that name
// stay; a download resumes from what its record kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <future>

#include "core/json_fields.hpp"
#include "crash_testing.hpp"
#include "ftp_servers.hpp"
#include "missing_peer.hpp"
#include "relayed_engine.hpp"
#include "transfer/partial_download.hpp"

namespace corvidel {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr auto transferWait = std::chrono::minutes(2);
const std::string transferId = "0123456789abcdef0123456789abcdef";

bool uploadTemporary(const std::string& name) {
  constexpr std::string_view head = ".corvidel-", tail = ".part";
  if (name.size() != head.size() + 48 + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
  for (char c : name.substr(head.size(), 48))
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  return true;
}

std::vector<std::string> uploadTemporaries(const std::string& folder) {
  std::vector<std::string> out;
  for (const std::string& name : namesIn(folder))
    if (uploadTemporary(name)) out.push_back(name);
  return out;
}

std::uint64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Whether any process holds the file open.
bool openAnywhere(const std::string& path) {
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::error_code inner;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", inner)) {
      std::error_code link;
      if (fs::read_symlink(fd.path(), link) == path) return true;
    }
  }
  return false;
}

// What a crash left in `folder` (one temporary, under `leftover`), aged past
// the sweep's age, and beside it what the sweep must keep: a young
// temporary of the same form, a 47-digit name and a link of the form.
struct planted {
  std::vector<std::string> kept;
};
planted plantBeside(const std::string& folder, const std::string& leftover) {
  const std::string young = ".corvidel-" + std::string(48, 'b') + ".part";
  const std::string shorter = ".corvidel-" + std::string(47, 'c') + ".part";
  const std::string link = ".corvidel-" + std::string(48, 'd') + ".part";
  writeFile(folder + "/" + young, "a live upload's beginning", 0600);
  writeFile(folder + "/" + shorter, "not ours", 0600);
  writeFile(folder + "/target.txt", "what the link names", 0644);
  EXPECT_EQ(::symlink("target.txt", (folder + "/" + link).c_str()), 0);
  for (const std::string& old : {leftover, shorter, std::string("target.txt"), link})
    EXPECT_TRUE(ageItem(folder + "/" + old, 90)) << old;
  return {{young, shorter, link, "target.txt"}};
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The offset the record of a resumable part in `folder` claims; 0 without one.
std::uint64_t recordedOffset(const std::string& folder) {
  for (const std::string& name : namesIn(folder))
    if (name.ends_with(".part.json"))
      if (auto r = parseJSON(readFile(folder + "/" + name)); r && r->contains("offset"))
        return (*r)["offset"].get<std::uint64_t>();
  return 0;
}

json setBandwidth(engineProcess& e, std::int64_t uploadKBps, std::int64_t downloadKBps) {
  return e.api({{"action", "set-bandwidth"}, {"uploadKBps", uploadKBps}, {"downloadKBps", downloadKBps}});
}

// Starts `transfer` on an engine of the data folder readied by `ready`,
// waits for `midway` while the transfer still runs, and kills the engine.
void killedMidway(const std::string& dataFolder, const std::function<void(engineProcess&)>& ready,
                  const std::function<json(engineProcess&)>& transfer, const std::function<bool()>& midway) {
  engineProcess first(dataFolder);
  ASSERT_TRUE(first.started());
  ASSERT_NO_FATAL_FAILURE(ready(first));
  auto running = std::async(std::launch::async, [&] { return transfer(first); });
  ASSERT_TRUE(waitFor(midway, std::chrono::seconds(60)));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the transfer ended before the kill: " << running.get().dump();
  ASSERT_TRUE(killEngine(first));
  (void)running.get();
}

// --- SFTP: a private sshd behind a relay that counts and can hold the bytes --

class sftpCrash : public relayedServerTest {
 protected:
  void SetUp() override {
    if (!server) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(server->started());
    relay->resume();
    p = relayedProfile(data.path(), *server, *relay);
  }
  void TearDown() override {
    if (relay) relay->resume();
  }

  json transfer(engineProcess& e, const std::string& direction, const std::string& source, const std::string& path) {
    return e.api({{"action", "transfer"}, {"transferId", transferId}, {"direction", direction}, {"kind", "file"},
                  {"profile", json_fields::encodeValue(p)}, {"source", source}, {"path", path}},
                 transferWait);
  }

  // The transfer killed midway on an engine slowed by `slow`; the server's
  // sessions end with it, and no byte held at the relay reaches them.
  void killMidway(const std::string& direction, const std::string& source, const std::string& path,
                  const std::function<void(engineProcess&)>& slow, const std::function<bool()>& midway) {
    ASSERT_NO_FATAL_FAILURE(killedMidway(
        data.path(), slow, [&](engineProcess& e) { return transfer(e, direction, source, path); }, midway));
    server->killSftpSessions();
    relay->resume();
  }

  tempFolder data, here;
  serverFolder there;
  profile p;
};

TEST_F(sftpCrash, anUploadsLeftoverGoesAtTheNextUploadOnceOldAndNothingElseDoes) {
  const std::string body = pattern(16u << 20, 21);
  writeFile(here / "big.bin", body);
  ASSERT_NO_FATAL_FAILURE(killMidway(
      "upload", here / "big.bin", there.path(), [](engineProcess&) { relay->pauseAfter(4u << 20); },
      [&] {
        auto t = uploadTemporaries(there.path());
        return relay->paused() && t.size() == 1 && sizeOf(there / t.front()) > 0;
      }));

  const auto left = uploadTemporaries(there.path());
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(there.names());
  EXPECT_EQ(there.names(), left) << "nothing under the final name";
  EXPECT_LT(sizeOf(there / left.front()), body.size());
  const planted beside = plantBeside(there.path(), left.front());

  engineProcess second(data.path());
  ASSERT_TRUE(second.started());
  json again = transfer(second, "upload", here / "big.bin", there.path());
  ASSERT_EQ(errorCode(again), "none") << again.dump();
  std::vector<std::string> expected = beside.kept;
  expected.push_back("big.bin");
  EXPECT_EQ(there.names(), sorted(expected));
  EXPECT_TRUE(readFile(there / "big.bin") == body);
  EXPECT_EQ(fs::read_symlink(there / beside.kept[2]), "target.txt") << "the link itself stays";
}

TEST_F(sftpCrash, aDownloadCutByACrashResumesFromItsRecord) {
  constexpr std::uint64_t size = 64u << 20;
  const std::string body = pattern(size, 22);
  writeFile(there / "big.bin", body, 0644);
  auto recorded = [&] { return recordedOffset(here.path()); };
  // Slowed rather than held: a held connection fails in the end, and the
  // orderly failure would keep the part by itself.
  auto slowDownloads = [](engineProcess& e) {
    json b = setBandwidth(e, 0, 1024);
    ASSERT_FALSE(b.contains("error")) << b.dump();
  };
  ASSERT_NO_FATAL_FAILURE(killMidway("download", there / "big.bin", here.path(), slowDownloads,
                                     [&] { return recorded() > 0; }));
  EXPECT_FALSE(fs::exists(here / "big.bin")) << "nothing under the final name";
  const std::uint64_t offset = recorded();
  ASSERT_GT(offset, 0u);
  ASSERT_LT(offset, size);

  engineProcess second(data.path());
  ASSERT_TRUE(second.started());
  json b = setBandwidth(second, 0, 0);
  ASSERT_FALSE(b.contains("error")) << b.dump();
  const std::uint64_t before = relay->forwarded();
  json again = transfer(second, "download", there / "big.bin", here.path());
  ASSERT_EQ(errorCode(again), "none") << again.dump();
  const std::uint64_t moved = relay->forwarded() - before;
  EXPECT_EQ(again["progress"]["resumed"], offset);
  EXPECT_TRUE(readFile(here / "big.bin") == body);
  // The rest and the checked tail, with the connection's own overhead.
  const std::uint64_t rest = size - offset + resumeTailLength;
  EXPECT_LT(moved, rest + rest / 20 + 64 * 1024) << moved << " moved for " << rest;
  EXPECT_EQ(namesIn(here.path()), std::vector<std::string>{"big.bin"}) << "the part and record went";
}

// --- FTP: three servers, the transfer held back by the engine's speed limit --

class ftpCrash : public ::testing::TestWithParam<ftpServerKind> {
 protected:
  void SetUp() override {
    if (!ftpServer::available(GetParam())) CORVIDEL_PEER_MISSING(std::string(kindName(GetParam())) + " is not here");
    ASSERT_TRUE(ftp.started());
    fs::create_directories(ftp.home() + "/drop");
    ftp.handOver();
  }
  // Signs tab-1 in and sets the speed limits.
  void connectAt(engineProcess& e, std::int64_t uploadKBps, std::int64_t downloadKBps) {
    json c = e.api({{"action", "connect"}, {"connectionId", "tab-1"}, {"profile", profileJSON},
                    {"password", ftpServer::password}});
    ASSERT_FALSE(c.contains("error")) << c.dump();
    json b = setBandwidth(e, uploadKBps, downloadKBps);
    ASSERT_FALSE(b.contains("error")) << b.dump();
  }
  json transfer(engineProcess& e, const std::string& direction, const std::string& source, const std::string& path) {
    return e.api({{"action", "transfer"}, {"transferId", transferId}, {"connectionId", "tab-1"},
                  {"direction", direction}, {"kind", "file"}, {"profile", profileJSON}, {"source", source},
                  {"path", path}},
                 transferWait);
  }
  // The transfer killed midway on an engine signed in at these limits.
  void killMidway(const std::string& direction, const std::string& source, const std::string& path,
                  std::int64_t uploadKBps, std::int64_t downloadKBps, const std::function<bool()>& midway) {
    ASSERT_NO_FATAL_FAILURE(killedMidway(
        data.path(), [&](engineProcess& e) { connectAt(e, uploadKBps, downloadKBps); },
        [&](engineProcess& e) { return transfer(e, direction, source, path); }, midway));
  }

  ftpServer ftp{ftpServerOptions{GetParam()}};
  const std::string drop = ftp.home() + "/drop";
  // `drop` as the server names it: vsftpd serves this computer's paths, the
  // others the home folder as their root.
  const std::string serverDrop = GetParam() == ftpServerKind::vsftpd ? drop : "/drop";
  const json profileJSON = json_fields::encodeValue(ftp.profileFor("ftp"));
  tempFolder data, here;
};

TEST_P(ftpCrash, anUploadsLeftoverGoesAtTheNextUploadOnceOldAndNothingElseDoes) {
  const std::string body = pattern(8u << 20, 23);
  writeFile(here / "big.bin", body);
  ASSERT_NO_FATAL_FAILURE(killMidway("upload", here / "big.bin", serverDrop, 256, 0, [&] {
    auto t = uploadTemporaries(drop);
    return t.size() == 1 && sizeOf(drop + "/" + t.front()) > 0;
  }));
  const auto left = uploadTemporaries(drop);
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(namesIn(drop));
  // The server writes nothing more to it once its data connection is gone.
  ASSERT_TRUE(waitFor([&] { return !openAnywhere(drop + "/" + left.front()); }, std::chrono::seconds(60)));
  EXPECT_EQ(namesIn(drop), left) << "nothing under the final name";
  EXPECT_LT(sizeOf(drop + "/" + left.front()), body.size());
  const planted beside = plantBeside(drop, left.front());

  engineProcess second(data.path());
  ASSERT_TRUE(second.started());
  ASSERT_NO_FATAL_FAILURE(connectAt(second, 0, 0));
  json again = transfer(second, "upload", here / "big.bin", serverDrop);
  ASSERT_EQ(errorCode(again), "none") << again.dump();
  std::vector<std::string> expected = beside.kept;
  expected.push_back("big.bin");
  EXPECT_EQ(namesIn(drop), sorted(expected));
  EXPECT_TRUE(readFile(drop + "/big.bin") == body);
  EXPECT_EQ(fs::read_symlink(drop + "/" + beside.kept[2]), "target.txt") << "the link itself stays";
}

TEST_P(ftpCrash, aDownloadCutByACrashResumesFromItsRecord) {
  const std::string body = pattern(64u << 20, 24);
  writeFile(drop + "/big.bin", body, 0644);
  ftp.handOver();
  ASSERT_NO_FATAL_FAILURE(killMidway("download", serverDrop + "/big.bin", here.path(), 0, 1024,
                                     [&] { return recordedOffset(here.path()) > 0; }));
  EXPECT_FALSE(fs::exists(here / "big.bin")) << "nothing under the final name";
  const std::uint64_t offset = recordedOffset(here.path());
  ASSERT_GT(offset, 0u);
  ASSERT_LT(offset, body.size());

  engineProcess second(data.path());
  ASSERT_TRUE(second.started());
  ASSERT_NO_FATAL_FAILURE(connectAt(second, 0, 0));
  json again = transfer(second, "download", serverDrop + "/big.bin", here.path());
  ASSERT_EQ(errorCode(again), "none") << again.dump();
  EXPECT_EQ(again["progress"]["resumed"], offset);
  EXPECT_TRUE(readFile(here / "big.bin") == body);
  EXPECT_EQ(namesIn(here.path()), std::vector<std::string>{"big.bin"}) << "the part and record went";
}

// pyftpdlib follows links in its MLSD, ProFTPD hides dot files from LIST,
// vsftpd has no MLSD and hides them too.
INSTANTIATE_TEST_SUITE_P(Servers, ftpCrash,
                         ::testing::Values(ftpServerKind::pyftpdlib, ftpServerKind::proftpd, ftpServerKind::vsftpd),
                         [](const ::testing::TestParamInfo<ftpServerKind>& i) {
                           return std::string(kindName(i.param));
                         });

}  // namespace
}  // namespace corvidel
