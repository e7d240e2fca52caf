// An upload's source opened while something swaps a FIFO in and out of its
// place: every open ends at once, with the file or a refusal, never waiting
// for a writer that will not come.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "test_support.hpp"
#include "transfer/file_transfer.hpp"

namespace corvidel {
namespace {

TEST(UploadSource, ASwappedInFIFONeverHoldsTheOpen) {
  testing::tempFolder t;
  const std::string source = t / "report.txt", other = t / "swap";
  testing::writeFile(source, "contents");
  ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop)
      if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  std::map<std::string, int> seen;
  auto refusals = [&] { return seen["FILE_REQUIRED"] + seen["SOURCE_CHANGED"]; };
  bool hung = false;
  // At least 3000 opens, and on until the FIFO was both swapped in and refused.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (int i = 0; !hung && (i < 3000 || swaps == 0 || refusals() == 0 || seen["file"] == 0) &&
                  std::chrono::steady_clock::now() < deadline;
       ++i) {
    auto open = std::async(std::launch::async, [&] { return openUploadSource(source); });
    if (open.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      hung = true;
      // Let the stuck open go: a writer for whichever name holds the FIFO.
      for (const auto& name : {source, other}) {
        int w = ::open(name.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
      open.wait();
      break;
    }
    auto got = open.get();
    ++seen[got ? "file" : got.failure().code];
  }
  stop = true;
  swapper.join();
  EXPECT_FALSE(hung) << "an open waited on the FIFO";
  EXPECT_GT(swaps, 0) << "the FIFO was never swapped in";
  for (const auto& [what, count] : seen)
    EXPECT_TRUE(what == "file" || what == "FILE_REQUIRED" || what == "SOURCE_CHANGED") << what;
  EXPECT_GT(seen["file"], 0);
  EXPECT_GT(refusals(), 0) << "no open met the swapped-in FIFO";
}

TEST(UploadSource, RegularFilesOnlyAndNoLinks) {
  testing::tempFolder t;
  testing::writeFile(t / "f", "x");
  ASSERT_EQ(::symlink((t / "f").c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  auto ok = openUploadSource(t / "f");
  ASSERT_TRUE(ok);
  char c = 0;
  EXPECT_EQ(::read(ok->fd.get(), &c, 1), 1) << "the descriptor reads as usual";
  for (const char* refused : {"link", "fifo", "."})
    EXPECT_EQ(openUploadSource(t / refused).failure().code, "FILE_REQUIRED") << refused;
  EXPECT_EQ(openUploadSource(t / "missing").failure().code, "LOCAL_PATH_NOT_FOUND");
}

}  // namespace
}  // namespace corvidel
