// The engine killed in the middle of a transfer against real servers, then
// started again on the same data folder: a download resumes from what its
// record kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>

#include "core/json_fields.hpp"
#include "crash_testing.hpp"
#include "ftp_servers.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/host_keys.hpp"
#include "transfer/partial_download.hpp"

namespace corvidel {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr auto transferWait = std::chrono::minutes(2);
const std::string transferId = "0123456789abcdef0123456789abcdef";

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

// --- SFTP: a private sshd behind a relay that counts and can hold the bytes --

class sftpCrash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!sshdServer::available()) return;
    server = new sshdServer;
    relay = new tcpRelay(server->port());
  }
  static void TearDownTestSuite() {
    delete relay;
    delete server;
    relay = nullptr;
    server = nullptr;
  }
  void SetUp() override {
    if (!server) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(server->started());
    relay->resume();
    p = keyProfile(*server);
    p.port = relay->port();
    const std::string line = server->hostKeyLine();
    writeFile(trustPath(data.path(), p), "[127.0.0.1]:" + std::to_string(p.port) + line.substr(line.find(' ')) + "\n",
              0600);
  }
  void TearDown() override {
    if (relay) relay->resume();
  }

  json transfer(engineProcess& e, const std::string& direction, const std::string& source, const std::string& path) {
    return e.api({{"action", "transfer"}, {"transferId", transferId}, {"direction", direction}, {"kind", "file"},
                  {"profile", json_fields::encodeValue(p)}, {"source", source}, {"path", path}},
                 transferWait);
  }

  // Starts the transfer, slowed by `slow`, waits for `midway` while it still
  // runs and kills the engine; the server's sessions end with it, and no
  // byte held at the relay reaches them.
  void killMidway(const std::string& direction, const std::string& source, const std::string& path,
                  const std::function<void(engineProcess&)>& slow, const std::function<bool()>& midway) {
    engineProcess first(data.path());
    ASSERT_TRUE(first.started());
    slow(first);
    auto running = std::async(std::launch::async, [&] { return transfer(first, direction, source, path); });
    ASSERT_TRUE(waitFor(midway, std::chrono::seconds(60)));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the transfer ended before the kill: " << running.get().dump();
    ASSERT_TRUE(killEngine(first));
    (void)running.get();
    server->killSftpSessions();
    relay->resume();
  }

  inline static sshdServer* server = nullptr;
  inline static tcpRelay* relay = nullptr;
  tempFolder data, here;
  serverFolder there;
  profile p;
};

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

// --- FTP: pyftpdlib, the transfer held back by the engine's speed limit -----

class ftpCrash : public ::testing::Test {
 protected:
  void SetUp() override {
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
  // Starts the transfer on a first engine signed in at these limits, waits
  // for `midway` while it still runs and kills the engine.
  void killMidway(const std::string& direction, const std::string& source, const std::string& path,
                  std::int64_t uploadKBps, std::int64_t downloadKBps, const std::function<bool()>& midway) {
    engineProcess first(data.path());
    ASSERT_TRUE(first.started());
    ASSERT_NO_FATAL_FAILURE(connectAt(first, uploadKBps, downloadKBps));
    auto running = std::async(std::launch::async, [&] { return transfer(first, direction, source, path); });
    ASSERT_TRUE(waitFor(midway, std::chrono::seconds(60)));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the transfer ended before the kill: " << running.get().dump();
    ASSERT_TRUE(killEngine(first));
    (void)running.get();
  }

  ftpServer ftp{ftpServerOptions{}};
  const std::string drop = ftp.home() + "/drop";
  const json profileJSON{{"protocol", "ftp"}, {"host", "127.0.0.1"}, {"port", ftp.port()},
                         {"user", ftpServer::user}, {"key", ""}};
  tempFolder data, here;
};

TEST_F(ftpCrash, aDownloadCutByACrashResumesFromItsRecord) {
  const std::string body = pattern(64u << 20, 24);
  writeFile(drop + "/big.bin", body, 0644);
  ftp.handOver();
  ASSERT_NO_FATAL_FAILURE(
      killMidway("download", "/drop/big.bin", here.path(), 0, 1024, [&] { return recordedOffset(here.path()) > 0; }));
  EXPECT_FALSE(fs::exists(here / "big.bin")) << "nothing under the final name";
  const std::uint64_t offset = recordedOffset(here.path());
  ASSERT_GT(offset, 0u);
  ASSERT_LT(offset, body.size());

  engineProcess second(data.path());
  ASSERT_TRUE(second.started());
  ASSERT_NO_FATAL_FAILURE(connectAt(second, 0, 0));
  json again = transfer(second, "download", "/drop/big.bin", here.path());
  ASSERT_EQ(errorCode(again), "none") << again.dump();
  EXPECT_EQ(again["progress"]["resumed"], offset);
  EXPECT_TRUE(readFile(here / "big.bin") == body);
  EXPECT_EQ(namesIn(here.path()), std::vector<std::string>{"big.bin"}) << "the part and record went";
}

}  // namespace
}  // namespace corvidel
