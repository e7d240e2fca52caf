// The tests' private sshd as the shell's page reaches it: a data folder in
// which the server's key is pinned and the server saved to reconnect at
// start, its folder opened, so the page connects by itself; this version
// counts as seen, so no What's new card lies over the panels.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "missing_peer.hpp"
#include "shell_fixture.hpp"
#include "sshd_server.hpp"
#include "test_support.hpp"

namespace corvidel::testing {

inline void connectAtStart(const std::string& data, const sshdServer& sshd, const std::string& startPath) {
  const std::string endpoint = "[127.0.0.1]:" + std::to_string(sshd.port());
  const std::string line = sshd.hostKeyLine();
  writeFile(data + "/host-" + sha256Hex(endpoint), endpoint + line.substr(line.find(' ')) + "\n", 0600);
  const std::string id(48, 'a');
  json profile{{"protocol", "sftp"}, {"host", "127.0.0.1"}, {"user", sshdServer::keyUser},
               {"port", sshd.port()}, {"key", sshd.clientKey()}};
  json site{{"id", id}, {"name", "Test server"}, {"profile", profile}, {"remember", false}, {"restore", true},
            {"startPath", startPath}};
  writeFile(data + "/sites.json", json{{"sites", json::array({site})}, {"last", id}}.dump(), 0600);
  // This version seen before: What's new does not cover the server panel.
  json records{{"welcomeDone", true}, {"whatsNewSeen", CORVIDEL_VERSION}};
  writeFile(data + "/settings.json", json{{"pageRecords", records}}.dump(), 0600);
}

// A script for the page: true once the server panel shows `folder`.
inline std::string serverFolderShown(const std::string& folder) {
  return "return document.querySelector('#status').dataset.active === 'true'"
         " && document.querySelector('#remote-input').value === " + json(folder).dump() +
         " && !document.querySelector('#remote-list').hasAttribute('aria-busy');";
}

// The page's expression for the status of every queued job, in order.
inline const std::string jobStatuses = "[...document.querySelectorAll('#history .job')].map((job) => job.dataset.status)";

inline const std::string fileManager = shellTestFolder + "/file_manager.py";

// The shell beside the tests' sshd, started once for the test program, with
// a data folder ready for it and stand-in file manager windows on call.
class shellWithServer : public shellWindow {
 protected:
  static void SetUpTestSuite() {
    shellWindow::SetUpTestSuite();
    if (sshdServer::available()) sshd_ = std::make_unique<sshdServer>();
  }
  static void TearDownTestSuite() { sshd_.reset(); }

  void SetUp() override {
    if (!sshd_) CORVIDEL_PEER_MISSING("needs root and /usr/sbin/sshd");
    ASSERT_TRUE(sshd_->started()) << sshd_->log();
    shellWindow::SetUp();
    ASSERT_EQ(::mkdir((root / "data").c_str(), 0700), 0);
  }

  // A stand-in file manager window (file_manager.py `kind` `title` `args`),
  // placed right of the shell's window; the middle of it.
  std::optional<screenPoint> fileManagerWindow(const std::string& kind, const std::string& title,
                                               const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", fileManager, kind, title};
    argv.insert(argv.end(), args.begin(), args.end());
    beside(argv, title + ".log");
    if (!helperEvent(title + ".log", "ready")) return std::nullopt;
    auto window = findWindow("^" + title + "$");
    if (!window) return std::nullopt;
    xdotool({"windowmove", "--sync", window->id, std::to_string(besideX), std::to_string(besideY)});
    return screenPoint{besideX + besideHalf, besideY + besideHalf};
  }

  static constexpr int besideX = 1300, besideY = 100, besideHalf = 150;
  static inline std::unique_ptr<sshdServer> sshd_;
};

}  // namespace corvidel::testing
