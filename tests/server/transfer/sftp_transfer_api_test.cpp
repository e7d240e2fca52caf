// The transfer actions of the engine's API over SFTP against a private sshd:
// a single file up and down, names with control characters both ways, its
// progress while it runs, a stop through `cancel-transfer`, and a page that
// closes its connection mid-transfer.
// A relay in front of sshd holds the data still so that a running transfer
// can be observed without depending on speed.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <thread>

#include "api/app.hpp"
#include "core/profile.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

using testing::engineProcess;
using testing::serverFolder;
using testing::sshdServer;
using testing::tcpRelay;

constexpr auto waitLimit = std::chrono::seconds(20);

using testing::errorCode;

using testing::pattern;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The engine's children: ssh processes still attached, and zombies.
struct children {
  int ssh = 0, zombies = 0;
};
children childrenOf(pid_t parent) {
  children c;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing::readFile("/proc/" + n + "/stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    if (std::atoi(stat.c_str() + close + 4) != parent) continue;
    if (stat.substr(open + 1, close - open - 1) == "ssh") ++c.ssh;
    if (stat[close + 2] == 'Z') ++c.zombies;
  }
  if (d) ::closedir(d);
  return c;
}

int openDescriptors(pid_t pid) {
  int n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  while (d && ::readdir(d)) ++n;
  if (d) ::closedir(d);
  return n;
}

class transferAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshdServer::available()) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(engine.started());
    ASSERT_NE(relay.port(), 0);
    p = testing::relayedProfile(local, server, relay);
  }
  json transfer(const std::string& id, const std::string& direction, const std::string& source,
                const std::string& path, bool overwrite = false) {
    return engine.api(request(id, direction, source, path, overwrite));
  }
  json request(const std::string& id, const std::string& direction, const std::string& source,
               const std::string& path, bool overwrite = false) {
    json rq{{"action", "transfer"}, {"transferId", id},        {"direction", direction},
            {"kind", "file"},        {"profile", json_fields::encodeValue(p)},
            {"source", source},      {"path", path}};
    if (overwrite) rq["overwrite"] = true;
    return rq;
  }
  json progressOf(const std::string& id) {
    return engine.api({{"action", "transfer-progress"}, {"transferId", id}});
  }
  // Waits until the running transfer has moved bytes; false when it never did.
  bool waitForBytes(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + waitLimit;
    while (std::chrono::steady_clock::now() < until) {
      json pr = progressOf(id);
      if (pr.contains("progress") && pr["progress"].value("bytes", 0) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool waitUntilGone(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + waitLimit;
    while (std::chrono::steady_clock::now() < until) {
      if (!progressOf(id).contains("progress")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  sshdServer server;
  tcpRelay relay{server.port()};
  testing::tempFolder data, here;
  serverFolder there;
  engineProcess engine{data.path()};
  app local{data.path()};
  profile p;
};

TEST_F(transferAPI, uploadAndDownloadOneFileWithTheirModes) {
  const std::string body = pattern(200'000);
  testing::writeFile(here / "private.txt", body, 0600);
  testing::writeFile(here / "public.txt", "open to all", 0644);
  testing::writeFile(here / "script.sh", "#!/bin/sh\n", 0755);

  json up = transfer("11111111111111111111111111111111", "upload", here / "private.txt", there.path());
  ASSERT_EQ(errorCode(up), "none") << up.dump();
  EXPECT_EQ(up["destination"], there / "private.txt");
  EXPECT_EQ(up["progress"]["bytes"], body.size());
  EXPECT_EQ(up["progress"]["total"], body.size());
  EXPECT_EQ(testing::readFile(there / "private.txt"), body);
  // A new file never gets wider permissions than the local one.
  EXPECT_EQ(modeOf(there / "private.txt"), 0600u);
  ASSERT_EQ(errorCode(transfer("", "upload", here / "public.txt", there.path())), "none");
  EXPECT_EQ(modeOf(there / "public.txt"), 0644u);
  ASSERT_EQ(errorCode(transfer("", "upload", here / "script.sh", there.path())), "none");
  EXPECT_EQ(modeOf(there / "script.sh"), 0644u);

  // The same name again: refused and kept, unless the replacement is confirmed.
  testing::writeFile(here / "public.txt", "second version", 0644);
  json again = transfer("", "upload", here / "public.txt", there.path());
  EXPECT_EQ(errorCode(again), "DESTINATION_EXISTS");
  EXPECT_EQ(testing::readFile(there / "public.txt"), "open to all");
  ASSERT_EQ(errorCode(transfer("", "upload", here / "public.txt", there.path(), true)), "none");
  EXPECT_EQ(testing::readFile(there / "public.txt"), "second version");
  EXPECT_EQ(there.names(), (std::vector<std::string>{"private.txt", "public.txt", "script.sh"}))
      << "no temporary file is left";

  testing::tempFolder down;
  json got = transfer("22222222222222222222222222222222", "download", there / "private.txt", down.path());
  ASSERT_EQ(errorCode(got), "none") << got.dump();
  EXPECT_EQ(got["destination"], down / "private.txt");
  EXPECT_EQ(got["progress"]["bytes"], body.size());
  EXPECT_EQ(testing::readFile(down / "private.txt"), body);
  EXPECT_EQ(errorCode(transfer("", "download", there / "private.txt", down.path())), "DESTINATION_EXISTS");

  // Nothing of a finished transfer stays findable.
  EXPECT_FALSE(progressOf("22222222222222222222222222222222").contains("progress"));
  EXPECT_EQ(errorCode(engine.api({{"action", "cancel-transfer"},
                             {"transferId", "22222222222222222222222222222222"}})),
            "TRANSFER_NOT_ACTIVE");
}

TEST_F(transferAPI, namesWithControlCharactersTravelBothWays) {
  // Linux and the servers allow these in names, and listings show them.
  const std::string names[] = {"line\nfeed.txt", "carriage\rreturn.txt", "tab\there.txt",
                               "del\x7f.txt", "next\u0085line.txt", "plain.txt"};
  testing::tempFolder down;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const std::string& name = names[i];
    SCOPED_TRACE(::testing::PrintToString(name));
    const std::string body = pattern(70'000, static_cast<int>(i));
    testing::writeFile(here / name, body, 0644);
    json up = transfer("", "upload", here / name, there.path());
    ASSERT_EQ(errorCode(up), "none") << up.dump();
    EXPECT_EQ(up["destination"], there / name);
    EXPECT_EQ(testing::readFile(there / name), body);

    json got = transfer("", "download", there / name, down.path());
    ASSERT_EQ(errorCode(got), "none") << got.dump();
    EXPECT_EQ(got["destination"], down / name);
    EXPECT_EQ(testing::readFile(down / name), body);
  }
  std::vector<std::string> sorted(std::begin(names), std::end(names));
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(there.names(), sorted) << "exactly these names, no temporary file";
  EXPECT_EQ(testing::namesIn(down.path()), sorted);
  // Still refused: a source that is not absolute and clean, or holds NUL.
  testing::writeFile(here / "a", "a", 0644);
  for (const std::string& bad :
       {std::string("a"), here / "./a", here / "a/", here.path() + "/a" + std::string(1, '\0')})
    EXPECT_EQ(errorCode(transfer("", "upload", bad, there.path())), "INVALID_TRANSFER")
        << ::testing::PrintToString(bad);
}

TEST_F(transferAPI, badRequestsAreRefusedBeforeAnythingRuns) {
  EXPECT_EQ(errorCode(transfer("", "upload", "", there.path())), "INVALID_TRANSFER");
  EXPECT_EQ(errorCode(transfer("", "sideways", here / "x", there.path())), "INVALID_TRANSFER");
  json rq = request("", "upload", here / "x", there.path());
  rq["kind"] = "device";
  json r = engine.api(rq);
  EXPECT_EQ(errorCode(r), "INVALID_TRANSFER");
  EXPECT_EQ(r["error"]["stage"], "Choose item");
}

TEST_F(transferAPI, progressThenStopKeepsOnlyTheResumablePartAndLeavesNoChildOrDescriptor) {
  const std::string body = pattern(8 << 20);
  testing::writeFile(there / "big.bin", body, 0644);
  ::chown((there / "big.bin").c_str(), 0, 0);
  testing::tempFolder down;
  // A first transfer warms everything the engine keeps (the master, caches).
  testing::writeFile(here / "warm.txt", "warm", 0644);
  ASSERT_EQ(errorCode(transfer("", "upload", here / "warm.txt", there.path())), "none");
  // The settled count: a connection the engine is still closing is not one
  // of the descriptors it keeps.
  int descriptors = openDescriptors(engine.pid());
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    descriptors = std::min(descriptors, openDescriptors(engine.pid()));
  }

  const std::string id = "33333333333333333333333333333333";
  relay.pauseAfter(3 << 20);
  auto running = std::async(std::launch::async, [&] { return transfer(id, "download", there / "big.bin", down.path()); });
  ASSERT_TRUE(waitForBytes(id));
  json pr = progressOf(id);
  EXPECT_EQ(pr["progress"]["total"], body.size());
  EXPECT_LT(pr["progress"]["bytes"].get<std::uint64_t>(), body.size());
  // The same id cannot start twice.
  EXPECT_EQ(errorCode(transfer(id, "download", there / "big.bin", down.path())), "BUSY");

  EXPECT_EQ(errorCode(engine.api({{"action", "cancel-transfer"}, {"transferId", id}})), "none");
  ASSERT_EQ(running.wait_for(waitLimit), std::future_status::ready);
  json answer = running.get();
  relay.resume();
  EXPECT_EQ(errorCode(answer), "TRANSFER_CANCELLED") << answer.dump();
  EXPECT_EQ(answer["error"]["noRetry"], true);
  EXPECT_EQ(answer["error"]["resumable"], true);
  EXPECT_TRUE(answer.contains("progress"));
  auto left = testing::namesIn(down.path());
  ASSERT_EQ(left.size(), 2u) << "the resumable part and its record, no destination";
  EXPECT_TRUE(left[0].ends_with(".part") && left[1] == left[0] + ".json") << left[0];
  children c = childrenOf(engine.pid());
  EXPECT_EQ(c.ssh, 0);
  EXPECT_EQ(c.zombies, 0);
  // The engine closes a finished HTTP connection on its own thread, so the
  // count may need a moment to settle; a leak never comes back down.
  int now = openDescriptors(engine.pid());
  for (int i = 0; i < 100 && now > descriptors; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = openDescriptors(engine.pid());
  }
  EXPECT_LE(now, descriptors);
}

TEST_F(transferAPI, aPageThatClosesItsConnectionStopsTheUploadAndItsTemporaryFileGoes) {
  testing::writeFile(here / "big.bin", pattern(16 << 20), 0644);
  const std::string id = "44444444444444444444444444444444";
  // An upload counts acknowledged writes, and at most a window of them
  // (2 MiB) is unanswered: past 6 MiB some were answered.
  relay.pauseAfter(6 << 20);
  testing::httpClient page(engine.port());
  ASSERT_TRUE(page.connected());
  const std::string body = request(id, "upload", here / "big.bin", there.path()).dump();
  ASSERT_TRUE(page.send("POST /api HTTP/1.1\r\nHost: " + engine.host() + "\r\nOrigin: " +
                        engine.origin() + "\r\nX-Corvidel-Token: " + engine.token() +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(waitForBytes(id));
  bool sawTemporary = false;
  for (const std::string& n : there.names()) sawTemporary = sawTemporary || n.starts_with(".corvidel-");
  EXPECT_TRUE(sawTemporary);
  page.close();
  relay.resume();  // lets the clean-up reach the server
  ASSERT_TRUE(waitUntilGone(id));
  EXPECT_EQ(there.names(), std::vector<std::string>{}) << "neither the destination nor a temporary file";
  EXPECT_EQ(childrenOf(engine.pid()).zombies, 0);
}

}  // namespace
}  // namespace corvidel
