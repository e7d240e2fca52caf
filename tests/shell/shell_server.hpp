// The tests' private sshd as the shell's page reaches it: a data folder in
// which the server's key is pinned and the server saved to reconnect at
// start, its folder opened, so the page connects by itself.
#pragma once

#include <string>

#include "core/digest.hpp"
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
}

// A script for the page: true once the server panel shows `folder`.
inline std::string serverFolderShown(const std::string& folder) {
  return "return document.querySelector('#status').dataset.active === 'true'"
         " && document.querySelector('#remote-input').value === " + json(folder).dump() +
         " && !document.querySelector('#remote-list').hasAttribute('aria-busy');";
}

// The page's expression for the status of every queued job, in order.
inline const std::string jobStatuses = "[...document.querySelectorAll('#history .job')].map((job) => job.dataset.status)";

}  // namespace corvidel::testing
