// A process held through a pidfd: what /proc tells of it, read past a name
// that looks like the fields after it, and an identity that never matches
// another process given the same id.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "system/child_process.hpp"
#include "system/process_handle.hpp"
#include "test_support.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

TEST(ProcessHandle, FollowsARealProcessFromRunningToReaped) {
  testing::tempFolder dir;
  // Read up to its first ")", /proc's line of this program says "stopped".
  const std::string program = dir / "x) T 1 2 (y";
  testing::writeFile(program, testing::readFile("/bin/sleep"), 0755);
  auto child = childProcess::spawn({program, "600"});
  ASSERT_TRUE(child) << child.failure().message();
  auto handle = processHandle::open(child->pid());
  ASSERT_TRUE(handle) << handle.failure().message();

  // The spawn returns while the new program's arguments are still being set up.
  const std::vector<std::string> argv{program, "600"};
  EXPECT_TRUE(testing::waitFor([&] { return handle->arguments() == argv; }, std::chrono::seconds(60)))
      << "last seen: " << handle->arguments().value_or(std::vector<std::string>{"(none)"}).size() << " arguments";
  EXPECT_EQ(handle->state(), processState::running);
  EXPECT_EQ(handle->user(), ::geteuid());
  auto id = handle->identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->pid, child->pid());
  EXPECT_TRUE(processHandle::reopen(*id));
  EXPECT_FALSE(processHandle::reopen({id->pid, id->started + 1})) << "another start is another process";

  ASSERT_FALSE(handle->signal(SIGSTOP));
  EXPECT_TRUE(testing::waitFor([&] { return handle->state() == processState::stopped; }, std::chrono::seconds(60)))
      << "last seen: " << static_cast<int>(handle->state());
  EXPECT_FALSE(handle->waitEnded(std::chrono::milliseconds(0)));

  ASSERT_FALSE(handle->signal(SIGKILL));
  EXPECT_TRUE(handle->waitEnded(std::chrono::seconds(60)));
  // Ended but not reaped: its id is still its own, and nothing is read of it.
  EXPECT_EQ(handle->state(), processState::ended);
  EXPECT_FALSE(handle->identity());
  EXPECT_FALSE(handle->arguments());
  (void)child->wait();
  EXPECT_FALSE(processHandle::reopen(*id)) << "a reaped process is not found again";
  EXPECT_TRUE(handle->signal(SIGKILL)) << "a pidfd never signals whoever took the id";
}

}  // namespace
}  // namespace corvidel
