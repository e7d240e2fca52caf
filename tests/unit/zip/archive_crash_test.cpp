// Extractions whose engine is killed midway, of an archive made by Python's
// zipfile: "Extract here" and "Extract to…" leave no partial folder under
// the folder's name and no half entry under its own, and after a restart
// the same extraction sweeps the leftover and takes the name it would have
// had ("arch", not "arch (2)").
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "crash_testing.hpp"
#include "missing_peer.hpp"
#include "read_hold.hpp"

namespace corvidel {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr int entryCount = 12;
constexpr std::size_t entrySize = 1u << 20;

// The whole entries already standing in the hidden folders of `folder`.
int entriesDone(const std::string& folder) {
  int done = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.starts_with("f") && name.ends_with(".bin")) ++done;
  }
  return done;
}

TEST(ArchiveCrash, AKilledExtractionLeavesNoFinalNameAndTheNextOneSweepsIt) {
  if (::geteuid() != 0) CORVIDEL_PEER_MISSING("needs root for a fanotify hold");
  tempFolder data, src;
  const std::string archive = src / "arch.zip";
  auto made = runProgram({"/usr/bin/python3", "-c",
                          "import sys, random, zipfile\n"
                          "r = random.Random(7)\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
                          "    for i in range(int(sys.argv[2])):\n"
                          "        z.writestr('docs/f%02d.bin' % i, r.randbytes(int(sys.argv[3])))\n",
                          archive, std::to_string(entryCount), std::to_string(entrySize)},
                         {}, {}, std::chrono::seconds(120));
  ASSERT_EQ(made.status, 0) << made.err;

  struct extraction {
    std::string action;
    std::string finalName;  // of the new folder in the destination
  } cases[] = {{"unzip-local", "arch"}, {"archive-extract", "docs"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    tempFolder dst;
    json call{{"action", c.action}, {"transferId", "00112233445566778899aabbccddeeff"}, {"destination", dst.path()}};
    if (c.action == "unzip-local") {
      call["path"] = src.path();
      call["name"] = "arch.zip";
    } else {
      call["path"] = archive + " \xE2\x80\xBA";
      call["names"] = json::array({"docs"});
    }

    {
      engineProcess first(data.path());
      ASSERT_TRUE(first.started());
      // Held at the first read of the archive after three entries stand whole.
      readHold hold(archive, [&](int) { return entriesDone(dst.path()) >= 3; });
      ASSERT_TRUE(hold.available());
      auto running = std::async(std::launch::async, [&] { return first.api(call); });
      ASSERT_TRUE(hold.waitHeld()) << "archive reads seen: " << hold.reads();
      ASSERT_TRUE(killEngine(first));
      hold.release();
      (void)running.get();
    }

    const auto left = leftoversIn(dst.path());
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(namesIn(dst.path()));
    EXPECT_EQ(namesIn(dst.path()), left) << "nothing under the folder's name";
    const int done = entriesDone(dst / left.front());
    EXPECT_GE(done, 3);
    EXPECT_LT(done, entryCount) << "killed midway";
    for (const auto& line : finishedItems(dst / left.front())) {
      EXPECT_TRUE(!line.starts_with("f ") || line.ends_with(" " + std::to_string(entrySize))) << line;
    }

    ASSERT_TRUE(ageItem(dst / left.front(), 11));
    engineProcess second(data.path());
    ASSERT_TRUE(second.started());
    json again = second.api(call);
    ASSERT_EQ(errorCode(again), "none") << again.dump();
    EXPECT_EQ(namesIn(dst.path()), std::vector<std::string>{c.finalName});
    EXPECT_EQ(entriesDone(dst.path()), entryCount);
    for (const auto& line : finishedItems(dst.path())) {
      EXPECT_TRUE(!line.starts_with("f ") || line.ends_with(" " + std::to_string(entrySize))) << line;
    }
  }
}

}  // namespace
}  // namespace corvidel
