// Files dragged from a stand-in file manager (a small GTK program) and
// dropped on the real shell, through XTest: on the server panel they upload
// to the tests' sshd, what is no file or folder is left out, more than 500
// are refused; on the local panel their folder opens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "shell_fixture.hpp"
#include "shell_server.hpp"
#include "sshd_server.hpp"
#include "test_support.hpp"
#include "transfer_testing.hpp"

namespace corvidel::testing {
namespace {

class shellDrop : public shellWithServer {
 protected:
  void SetUp() override {
    shellWithServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::mkdir((root / "out").c_str(), 0755), 0);
  }

  std::optional<screenPoint> sourceOf(const std::string& title, const std::vector<std::string>& paths) {
    return fileManagerWindow("source", title, paths);
  }
};

TEST_F(shellDrop, OnTheServerPanelFilesUploadAndOnTheLocalPanelTheirFolderOpens) {
  serverFolder there;
  connectAtStart(root / "data", *sshd_, there.path());
  writeFile(root / "out/notes.txt", "dropped from the file manager\n");
  ASSERT_EQ(::mkfifo((root / "out/pipe").c_str(), 0644), 0);
  start(shellProgram);
  ASSERT_TRUE(waitEvent("ready"));
  ASSERT_TRUE(evalUntil(serverFolderShown(there.path())));

  // A file and a FIFO: the file goes up, the FIFO is left out by the shell.
  auto from = sourceOf("Files", {root / "out/notes.txt", root / "out/pipe"});
  auto to = middleOf("#remote-list");
  ASSERT_TRUE(from && to);
  dragAlong(*from, *to);
  EXPECT_EQ(waitEvent("dropped"), "1 of 2");
  EXPECT_TRUE(evalUntil("return " + jobStatuses + ".join() === 'Complete';"));
  EXPECT_EQ(readFile(there / "notes.txt"), "dropped from the file manager\n");
  EXPECT_EQ(there.names(), std::vector<std::string>{"notes.txt"});

  // More than 500 items: refused whole, nothing queued.
  ASSERT_EQ(::mkdir((root / "many").c_str(), 0755), 0);
  std::vector<std::string> many;
  for (int i = 0; i < 501; ++i) {
    many.push_back(root / ("many/" + std::to_string(i) + ".txt"));
    writeFile(many.back(), "x");
  }
  ASSERT_TRUE(eval("document.querySelector('#files-nav').click();"));
  from = sourceOf("Many", many);
  to = middleOf("#remote-list");
  ASSERT_TRUE(from && to);
  dragAlong(*from, *to);
  EXPECT_EQ(waitEvent("dropped"), "0 of 501");
  EXPECT_EQ(eval("return " + jobStatuses + ";"), json({"Complete"}));

  // On the local panel the file's folder opens; nothing is copied.
  ASSERT_TRUE(eval("document.querySelector('#files-nav').click();"));
  from = sourceOf("Local", {root / "out/notes.txt"});
  to = middleOf("#local-list");
  ASSERT_TRUE(from && to);
  dragAlong(*from, *to);
  EXPECT_EQ(waitEvent("dropped"), "1 of 1");
  EXPECT_TRUE(evalUntil("return document.querySelector('#local-input').value === " + json(root / "out").dump() + ";"));
  EXPECT_EQ(eval("return " + jobStatuses + ";"), json({"Complete"}));
  command("close");
  EXPECT_EQ(waitExit(), 0);
}

}  // namespace
}  // namespace corvidel::testing
