// A copy on this computer whose engine is killed in the middle of a file:
// nothing stands under a final name, neither the half file nor the half
// tree, and after a restart the next copy sweeps the leftover and gives the
// copy the folder's own name.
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

constexpr std::size_t bigSize = 24u << 20;  // copied in 8 MiB steps: the second one is held

TEST(CopyCrash, AKilledCopyLeavesNoFinalNameAndTheNextCopySweepsIt) {
  if (::geteuid() != 0) CORVIDEL_PEER_MISSING("needs root for a fanotify hold");
  tempFolder data, src, dst;
  fs::create_directories(src / "tree/big");
  writeFile(src / "tree/a.txt", "first");
  writeFile(src / "tree/z.txt", "last but one");
  const std::string big = pattern(bigSize, 16);
  writeFile(src / "tree/big/b16.bin", big);
  const json copy{{"action", "copy-local"}, {"transferId", "0123456789abcdef0123456789abcdef"},
                  {"path", src.path()}, {"names", json::array({"tree"})}, {"destination", dst.path()}};

  auto first = std::make_unique<engineProcess>(data.path());
  ASSERT_TRUE(first->started());
  {
    readHold hold(src / "tree/big/b16.bin", [](int reads) { return reads >= 1; });
    ASSERT_TRUE(hold.available());
    auto running = std::async(std::launch::async, [&] { return first->api(copy); });
    ASSERT_TRUE(hold.waitHeld()) << "reads of the big file seen: " << hold.reads();
    ASSERT_TRUE(killEngine(*first));
    hold.release();
    (void)running.get();
  }

  // The disk: one hidden leftover, nothing under "tree", no half file under
  // any final name.
  const auto left = leftoversIn(dst.path());
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(namesIn(dst.path()));
  EXPECT_EQ(namesIn(dst.path()), left);
  EXPECT_EQ(finishedItems(dst.path()), std::vector<std::string>{});
  const std::string inside = dst / left.front();
  for (const auto& line : finishedItems(inside)) {
    EXPECT_EQ(line.find("b16.bin"), std::string::npos) << "the unfinished file has its name: " << line;
  }
  EXPECT_EQ(readFile(inside + "/a.txt"), "first") << "finished files inside are whole";
  std::uint64_t partial = 0;
  for (const auto& e : fs::recursive_directory_iterator(inside))
    if (e.is_regular_file() && heldTemporaryName(e.path().filename().string())) partial = e.file_size();
  EXPECT_GT(partial, 0u) << "the copy was held in the middle of the file";
  EXPECT_LT(partial, bigSize);

  // A restart, a leftover older than the sweep's age, and the same copy.
  ASSERT_TRUE(ageItem(inside, 11));
  engineProcess second(data.path());
  ASSERT_TRUE(second.started());
  json again = second.api(copy);
  ASSERT_EQ(errorCode(again), "none") << again.dump();
  EXPECT_EQ(again["copy"]["names"], json::array({"tree"})) << "not \"tree copy\"";
  EXPECT_EQ(namesIn(dst.path()), std::vector<std::string>{"tree"});
  EXPECT_EQ(finishedItems(dst / "tree"), finishedItems(src / "tree"));
  EXPECT_EQ(readFile(dst / "tree/big/b16.bin"), big);
}

}  // namespace
}  // namespace corvidel
