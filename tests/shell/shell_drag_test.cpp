// Rows dragged out of the real shell's panels, through XTest, to a stand-in
// file manager (a small GTK program): local rows arrive as their paths, a
// server row as the complete file downloaded from the tests' sshd into a
// private folder, which goes at the next start; a program that reads while
// the drag passes gets nothing and nothing is downloaded, and the rows
// dropped back on the window travel as a drop between the panels.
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

class shellDrag : public shellWithServer {
 protected:
  void SetUp() override {
    shellWithServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::mkdir((root / "here").c_str(), 0755), 0);
    writeFile(there / "report.txt", pattern(300 * 1024));
    writeFile(root / "here/notes.txt", "notes of this computer\n");
    connectAtStart(root / "data", *sshd_, there.path());
  }

  // The shell with both panels open: this computer's "here" and the server folder.
  void startWithPanels() {
    start(shellProgram);
    ASSERT_TRUE(waitEvent("ready"));
    ASSERT_TRUE(evalUntil(serverFolderShown(there.path())));
    ASSERT_TRUE(eval("const input = document.querySelector('#local-input'); input.value = " +
                     json(root / "here").dump() + "; input.form.requestSubmit();"));
    ASSERT_TRUE(evalUntil("return [...document.querySelectorAll('#local-list .name-text')]"
                          ".some((name) => name.textContent === 'notes.txt');"));
  }

  std::optional<screenPoint> targetOf(const std::string& title, bool hover) {
    return fileManagerWindow("target", title, hover ? std::vector<std::string>{"--hover"} : std::vector<std::string>{});
  }

  std::vector<std::string> dragFolders() { return namesIn(root / "data/drag-out"); }

  serverFolder there;
};

TEST_F(shellDrag, LocalRowsGoAsPathsAndAServerRowAsTheDownloadedFile) {
  startWithPanels();
  auto target = targetOf("Target", false);
  ASSERT_TRUE(target);

  // A row of this computer: its path, nothing downloaded.
  auto local = middleOf("#local-list .file-item");
  ASSERT_TRUE(local);
  dragAlong(*local, *target);
  EXPECT_EQ(waitEvent("drag-out"), "local 1");
  auto dropped = helperEvent("Target.log", "dropped");
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)["paths"], json({root / "here/notes.txt"}));
  EXPECT_EQ(waitEvent("drag-out-ended"), "dropped");

  // A server row: downloaded after the drop into a private folder, handed
  // over complete.
  auto server = middleOf("#remote-list .file-item");
  ASSERT_TRUE(server);
  dragAlong(*server, *target);
  EXPECT_EQ(waitEvent("drag-out"), "remote 1");
  EXPECT_EQ(waitEvent("promise"), there / "report.txt");
  EXPECT_EQ(waitEvent("promises-done"), "1 ");
  dropped = helperEvent("Target.log", "dropped");
  ASSERT_TRUE(dropped);
  ASSERT_EQ((*dropped)["paths"].size(), 1u);
  std::string handed = (*dropped)["paths"][0];
  EXPECT_TRUE(handed.starts_with(root / "data/drag-out/")) << handed;
  EXPECT_TRUE(handed.ends_with("/report.txt")) << handed;
  EXPECT_EQ((*dropped)["contents"][0], pattern(300 * 1024));
  struct stat st {};
  ASSERT_EQ(::stat(handed.substr(0, handed.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(waitEvent("drag-out-ended"), "dropped");
  EXPECT_TRUE(evalUntil("return " + jobStatuses + ".join() === 'Complete';"));
  command("close");
  EXPECT_EQ(waitExit(), 0);

  // The private folders go at the next start.
  EXPECT_EQ(dragFolders().size(), 1u);
  start(shellWithEngine("#!/bin/sh\nexec sleep 600\n"));
  ASSERT_TRUE(waitEvent("engine"));
  EXPECT_TRUE(dragFolders().empty());
  command("close");
  EXPECT_EQ(waitExit(), 0);
}

TEST_F(shellDrag, AReaderBeforeTheDropGetsNothingAndRowsDroppedBackMoveBetweenThePanels) {
  startWithPanels();
  auto peeker = targetOf("Peeker", true);
  auto server = middleOf("#remote-list .file-item");
  auto local = middleOf("#local-list");
  ASSERT_TRUE(peeker && server && local);

  // Over the program that reads at once, then back to the local panel.
  dragAlong(*server, *peeker, {.release = false});
  auto peeked = helperEvent("Peeker.log", "hover-read");
  ASSERT_TRUE(peeked);
  EXPECT_TRUE((*peeked)["paths"].is_null()) << peeked->dump();
  EXPECT_TRUE(waitEvent("promise-read-early"));
  dragAlong(*peeker, *local, {.press = false});
  // The two come in either order.
  std::size_t internal = 0, ended = 0;
  EXPECT_EQ(waitEventAfter(internal, "dropped-internal"), "");
  EXPECT_EQ(waitEventAfter(ended, "drag-out-ended"), "dropped");

  // A download between the panels, no promise.
  EXPECT_TRUE(evalUntil("return " + jobStatuses + ".join() === 'Complete';"));
  EXPECT_EQ(readFile(root / "here/report.txt"), pattern(300 * 1024));
  EXPECT_TRUE(allEvents("promise").empty());
  EXPECT_TRUE(dragFolders().empty());

  // A drag asked for once the button is up is refused; the page leaves its
  // drag state at once.
  ASSERT_TRUE(eval("window.webkit.messageHandlers.corvidelDragOut.postMessage({side: 'local', items: [{path: " +
                   json(root / "here/notes.txt").dump() + ", name: 'notes.txt', kind: 'file'}]});"));
  EXPECT_EQ(waitEvent("drag-out-refused"), "button up");

  // After the native drags the page takes clicks as before.
  auto box = middleOf("#local-list .file-item .file-select");
  ASSERT_TRUE(box);
  xdotool({"mousemove", std::to_string(box->x), std::to_string(box->y), "click", "1"});
  EXPECT_TRUE(evalUntil("return document.querySelector('#local-list .file-item .file-select').checked;"));
  command("close");
  EXPECT_EQ(waitExit(), 0);
}

}  // namespace
}  // namespace corvidel::testing
