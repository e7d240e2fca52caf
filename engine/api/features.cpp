#include "api/features.hpp"

#include "api/actions/assistant.hpp"
#include "api/actions/compare.hpp"
#include "api/actions/files.hpp"
#include "api/actions/local.hpp"
#include "api/actions/servers.hpp"
#include "api/actions/ssh.hpp"
#include "api/actions/store.hpp"
#include "api/actions/sync.hpp"
#include "api/actions/tools.hpp"
#include "api/actions/transfer.hpp"
#include "api/actions/zip.hpp"
#include "api/app.hpp"

namespace corvidel {

namespace {

// A subsystem of the engine: the rows of its actions, and its start, which
// fills the hooks its features need (none for most).
struct subsystem {
  actionRows (*rows)();
  void (*start)(app&);
};

constexpr subsystem subsystems[] = {
    {localActions, nullptr},            // this computer: listings, new folders, the default folder
    {serverActions, startServers},      // saved servers, groups, bookmarks, backups, connections
    {sshActions, startSSH},             // trusted servers and SSH keys; ~/.ssh/config
    {transferActions, startTransfers},  // transfers, copies, moves, queue, limits, filters, history
    {compareActions, startCompare},     // folder comparison and update plans
    {fileActions, nullptr},             // rename, delete, permissions, previews, text differences
    {zipActions, nullptr},              // zip archives
    {toolActions, nullptr},             // search, folder sizes, the editor, edit sessions
    {assistantActions, nullptr},        // the local model, Corvidel AI and Zivi
    {syncActions, startSync},           // sync profiles, their schedule, watched folders
    {storeActions, nullptr},            // the page's own records and the recents
};

}  // namespace

// Defined here, beside the list: an engine knows every action's class from
// birth, and serves none before its subsystem has started.
app::app(std::string dataFolder)
    : data(std::move(dataFolder)),
      vault(keyringVault()),
      ssh(data),
      demo(data.empty() ? std::string() : data + "/" + std::string(demoFolderName)) {
  for (const subsystem& s : subsystems) actions.admit(s.rows());
}

std::optional<std::string> startFeatures(app& a) {
  for (const subsystem& s : subsystems) {
    if (auto twice = a.actions.serve(s.rows())) return twice;
    if (s.start) s.start(a);
  }
  return std::nullopt;
}

}  // namespace corvidel
