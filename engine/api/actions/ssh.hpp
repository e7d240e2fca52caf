// The actions of server trust: the list of trusted servers (SSH host keys
// and FTPS certificates) and forgetting one of them; and the user's SSH
// keys: the list, a new pair, and adding one to a server.
#pragma once

#include "api/app.hpp"

namespace corvidel {

response listHostKeys(app& a, const context& ctx, request& req);   // host-keys
response forgetHostKey(app& a, const context& ctx, request& req);  // forget-host-key
// ssh-keys, ssh-key-create and ssh-key-install.
response sshKeysRequest(app& a, const context& ctx, request& req);

// The rows of server trust's and SSH keys' actions, and their start: the
// ssh configuration.
actionRows sshActions();
void startSSH(app& a);

}  // namespace corvidel
