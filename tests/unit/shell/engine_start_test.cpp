#include "engine_start.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace corvidel::shell {
namespace {

using lineState = startLineReader::state;

TEST(StartLine, JoinsChunksUpToTheFirstLineFeed) {
  startLineReader reader;
  EXPECT_EQ(reader.feed("http://127.0.0.1:"), lineState::waiting);
  EXPECT_EQ(reader.feed("4711/#"), lineState::waiting);
  EXPECT_EQ(reader.feed("token\nhttp://127.0.0.1:1/#later\n"), lineState::complete);
  // Whatever follows the line feed, now or later, is not the address.
  EXPECT_EQ(reader.feed("http://127.0.0.1:2/#other\n"), lineState::complete);
  EXPECT_EQ(reader.line(), "http://127.0.0.1:4711/#token");
}

TEST(StartLine, HoldsAtMost2048BytesWithoutALineFeed) {
  startLineReader waiting;
  EXPECT_EQ(waiting.feed(std::string(2000, 'a')), lineState::waiting);
  EXPECT_EQ(waiting.feed(std::string(48, 'a')), lineState::waiting);  // 2048 bytes: still waiting
  EXPECT_EQ(waiting.feed("\n"), lineState::complete);
  EXPECT_EQ(waiting.line().size(), 2048u);

  startLineReader tooLong;
  EXPECT_EQ(tooLong.feed(std::string(2048, 'a')), lineState::waiting);
  EXPECT_EQ(tooLong.feed("a"), lineState::tooLong);  // the 2049th byte
  EXPECT_EQ(tooLong.feed("\n"), lineState::tooLong);  // and it stays refused

  // A chunk that holds the line feed completes the line, however long.
  startLineReader oneChunk;
  EXPECT_EQ(oneChunk.feed(std::string(5000, 'a') + "\n"), lineState::complete);
  EXPECT_EQ(oneChunk.line().size(), 5000u);
}

TEST(StartLine, KeepsACarriageReturnInTheLine) {
  startLineReader reader;
  reader.feed("http://127.0.0.1:4711/#t\r\n");
  EXPECT_EQ(reader.line(), "http://127.0.0.1:4711/#t\r");
  EXPECT_FALSE(acceptAddressLine(reader.line()));
}

TEST(StartLine, AcceptsOnlyHttpOnTheLoopbackAddressWithAPort) {
  struct row {
    const char* line;
    std::optional<std::uint16_t> port;
  };
  std::string token(48, 'f');
  const row rows[] = {
      {"http://127.0.0.1:4711/#ffff", 4711},
      {"http://127.0.0.1:65535/", 65535},
      {"http://127.0.0.1:1", 1},
      {"http://localhost:4711/#ffff", std::nullopt},   // another host
      {"http://127.0.0.2:4711/#ffff", std::nullopt},   // another address
      {"http://[::1]:4711/#ffff", std::nullopt},
      {"https://127.0.0.1:4711/#ffff", std::nullopt},  // https
      {"HTTP://127.0.0.1:4711/#ffff", std::nullopt},   // the scheme exactly
      {"http://127.0.0.1/#ffff", std::nullopt},        // no port
      {"http://127.0.0.1:/#ffff", std::nullopt},       // an empty port
      {"http://127.0.0.1:0/", std::nullopt},
      {"http://127.0.0.1:65536/", std::nullopt},
      {"http://127.0.0.1:47x1/", std::nullopt},
      {"http:127.0.0.1:4711", std::nullopt},            // no authority
      {"http://127.0.0.1:4711/a b", std::nullopt},      // not a URL
      {"http://127.0.0.1:4711/#\xff\xfe", std::nullopt},  // not UTF-8
      {"127.0.0.1:4711", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    auto address = acceptAddressLine(r.line);
    ASSERT_EQ(address.has_value(), r.port.has_value()) << r.line;
    if (address) {
      EXPECT_EQ(address->port, *r.port) << r.line;
      EXPECT_EQ(address->uri, r.line);  // fragment and token kept for the page
    }
  }
  auto full = acceptAddressLine("http://127.0.0.1:4711/#" + token);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->uri, "http://127.0.0.1:4711/#" + token);
}

// An engine that ends before its address line: only the end because its data
// folder is held elsewhere carries the engine's own last words, however
// they came in chunks and whatever it said before them.
TEST(EngineStart, EarlyEndTextIsTheEnginesReasonOnlyWhenItsFolderIsHeld) {
  const std::string reason = "Corvidel is already running with the data folder /d (process 12). Use that one.";
  struct row {
    const char* name;
    std::optional<int> status;
    std::vector<std::string> chunks;
    std::string text;
  };
  const row rows[] = {
      {"held, in pieces", engineFolderInUseStatus, {reason.substr(0, 28), reason.substr(28) + "\n\n"}, reason},
      {"held, after much else", engineFolderInUseStatus, {std::string(10000, 'x') + "\n", reason + "\r\n"}, reason},
      {"held, silent", engineFolderInUseStatus, {}, folderInUseText},
      {"held, blank lines only", engineFolderInUseStatus, {" \n\t\n"}, folderInUseText},
      {"another failure", 1, {"Corvidel could not start its local server: no\n"}, engineStoppedText},
      {"killed", std::nullopt, {reason + "\n"}, engineStoppedText},
  };
  for (const row& r : rows) {
    startErrors said;
    for (const auto& chunk : r.chunks) said.feed(chunk);
    EXPECT_EQ(earlyEndText(r.status, said), r.text) << r.name;
  }
}

TEST(EngineStart, ArgumentsTakeTheDataFolderUnchanged) {
  using args = std::vector<std::string>;
  EXPECT_EQ(engineArguments("/x/corvidel-engine", nullptr), (args{"/x/corvidel-engine", "-no-open"}));
  EXPECT_EQ(engineArguments("/x/corvidel-engine", ""), (args{"/x/corvidel-engine", "-no-open"}));
  EXPECT_EQ(engineArguments("/x/corvidel-engine", " /data folder/-x "),
            (args{"/x/corvidel-engine", "-no-open", "-data", " /data folder/-x "}));
}

TEST(EngineStart, EnvironmentHasTheSystemPathAndNoPasswordHelper) {
  using env = std::vector<std::string>;
  env shell{"HOME=/home/u",   "PATH=/home/u/bin:/usr/bin", "CORVIDEL_ASKPASS=1",
            "LANG=da_DK.UTF-8", "PATHS=kept",              "CORVIDEL_ASKPASS_X=kept",
            "CORVIDEL_ASKPASS=", "PATH=/second"};
  EXPECT_EQ(engineEnvironment(shell),
            (env{"HOME=/home/u", "LANG=da_DK.UTF-8", "PATHS=kept", "CORVIDEL_ASKPASS_X=kept",
                 "PATH=/usr/bin:/bin:/usr/sbin:/sbin"}));
  // A session without PATH still gives the engine one.
  EXPECT_EQ(engineEnvironment({"HOME=/h"}), (env{"HOME=/h", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"}));
}

TEST(EngineStart, EngineLiesBesideTheShellOrInItsInstalledPlace) {
  EXPECT_EQ(engineLocations("/opt/c/bin/corvidel"),
            (std::vector<std::string>{"/opt/c/bin/corvidel-engine",
                                      "/opt/c/bin/../libexec/corvidel/corvidel-engine"}));
  EXPECT_TRUE(engineLocations("corvidel").empty());  // never the search path
  EXPECT_TRUE(engineLocations("").empty());

  testing::tempFolder root;
  ASSERT_EQ(::mkdir((root / "bin").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "libexec").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "libexec/corvidel").c_str(), 0755), 0);
  auto places = engineLocations(root / "bin/corvidel");
  // Neither there: the first, so the start fails in the ordinary way.
  EXPECT_EQ(chooseEngine(places), places[0]);
  // Only installed, and a file beside the shell that cannot run.
  testing::writeFile(root / "libexec/corvidel/corvidel-engine", "#!/bin/sh\n", 0755);
  testing::writeFile(root / "bin/corvidel-engine", "#!/bin/sh\n", 0644);
  EXPECT_EQ(chooseEngine(places), places[1]);
  // Beside the shell wins.
  ASSERT_EQ(::chmod((root / "bin/corvidel-engine").c_str(), 0755), 0);
  EXPECT_EQ(chooseEngine(places), places[0]);
  EXPECT_EQ(chooseEngine({}), "");
}

}  // namespace
}  // namespace corvidel::shell
