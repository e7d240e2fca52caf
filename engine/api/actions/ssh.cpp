#include "api/actions/ssh.hpp"

#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ftp/ftps_trust.hpp"
#include "servers/registry.hpp"
#include "ssh/host_keys.hpp"
#include "ssh/key_install.hpp"
#include "ssh/ssh_config.hpp"
#include "ssh/ssh_keys.hpp"
#include "ssh/ssh_share.hpp"
#include "store/pins.hpp"

namespace corvidel {

namespace {

response trustedServers(const std::string& data) {
  auto names = dataFolderNames(data);
  if (!names) return failed(unreadableTrust("Trusted servers"));
  std::vector<pinnedHost> pins = listHostPins(data, *names);
  std::vector<pinnedHost> ftps = listFTPSPins(data, *names);
  pins.insert(pins.end(), ftps.begin(), ftps.end());
  sortPins(pins);
  response r;
  r.hostKeys = std::move(pins);
  return r;
}

// The pin file a `forget-host-key` names: by id, or by the profile.
result<std::string> pinToForget(const std::string& data, const request& req) {
  const std::string& id = req.hostKeyId;
  if (pinName(id, ftpsPinPrefix)) return data + "/" + id;
  if (!id.empty()) {
    if (!pinDigest(id))
      return issue("Trusted servers", "INVALID_HOST_KEY", "Choose a saved server key",
                   "Reopen Saved servers and choose the key again.");
    return pinPath(data, hostPinPrefix, id);
  }
  auto [p, bad] = checked(req.profile);
  if (bad) return *bad;
  if (p.protocol == "ftps") return ftpsPinPath(data, p);
  if (p.protocol == "sftp") return trustPath(data, p);
  return issue("Trusted servers", "INVALID_PROTOCOL", "Only SFTP and FTPS servers have saved keys",
               "Choose an SFTP or FTPS server.");
}

// An answer with the key folder's fresh list; a list that cannot be read
// after a create or an install answers SSH_KEY_STORE in its place.
response withKeyList(const std::string& folder, sshKeyResult answer) {
  auto keys = listSSHKeys(folder);
  if (!keys) return failed(keys.takeFailure());
  answer.folder = folder;
  answer.keys = std::move(*keys);
  response r;
  r.sshKeys = std::move(answer);
  return r;
}

}  // namespace

response sshKeysRequest(app& a, const context& ctx, request& req) {
  auto folder = sshKeyFolder(homeFolder());
  if (!folder) return failed(folder.takeFailure());
  sshKeyResult answer;
  if (req.action == "ssh-key-create") {
    keygenTool tool;
    tool.helper = a.ssh.helper;
    auto created = createSSHKey(ctx, *folder, req.name, req.comment, req.passphrase, tool);
    if (!created) return failed(created.takeFailure());
    answer.created = std::move(*created);
  } else if (req.action == "ssh-key-install") {
    // The tab's profile comes without its password: a session takes the one
    // its open connection signed in with.
    auto installed = installSSHKey(a.ssh, ctx, *folder, req.name, req.fingerprint,
                                   withHeldPassword(a.conns, req.profile));
    if (!installed) return failed(installed.takeFailure());
    answer.installed = *installed;
    answer.alreadyPresent = !*installed;
  }
  return withKeyList(*folder, std::move(answer));
}

response listHostKeys(app& a, const context&, request&) { return trustedServers(a.data); }

response forgetHostKey(app& a, const context&, request& req) {
  response answer = [&]() -> response {
    auto file = pinToForget(a.data, req);
    if (!file) return failed(file.takeFailure());
    if (auto e = removePin(*file))
      return failed(withStoreCause(trustStoreProblem("Trusted servers", "Could not remove the saved server key",
                                                     "Check that Corvidel can write to its settings folder."),
                                   *e));
    // A scan kept from before holds the keys the user was shown then; the
    // next connection must show what the server offers now.
    forgetScans(a.ssh.scans);
    return trustedServers(a.data);
  }();
  // No master signed in under the forgotten key may serve another session.
  closeSharedConnections(a.ssh);
  return answer;
}

actionRows sshActions() {
  using enum admission;
  static constexpr actionRow rows[] = {
      // Trusted servers: SSH host keys and FTPS certificates.
      {"host-keys", late, listHostKeys},
      {"forget-host-key", gated, forgetHostKey, false, tabLock::registry},
      // SSH keys: the key pairs of ~/.ssh, new ones, and adding one to the
      // connected server.
      {"ssh-keys", late, sshKeysRequest},
      {"ssh-key-create", gated, sshKeysRequest},
      {"ssh-key-install", gated, sshKeysRequest, checksId, tabLock::tab},
  };
  return rows;
}

void startSSH(app& a) {
  // ~/.ssh/config for the servers that ask for it.
  a.ssh.config = sshConfigHooksFor(defaultSSHConfigTools());
}

}  // namespace corvidel
