#include "servers/connections.hpp"

#include "api/app.hpp"
#include "api/dispatcher.hpp"
#include "ssh/host_keys.hpp"
#include "core/names.hpp"
#include "core/profile.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "core/wipe.hpp"

namespace corvidel {

namespace {

std::mutex hooksMu;
ftpConnector ftpConnect = nullptr;
savedServerHooks savedServers;

savedServerHooks currentSavedServers() {
  std::lock_guard lock(hooksMu);
  return savedServers;
}

bool usableSFTPPassword(const std::string& pw) {
  return pw.size() <= sftpLongestPassword &&
         pw.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// What a connect produced before it is registered.
struct opened {
  corvidel::listing list;
  bool fellBack = false;
  ftpClientPtr client{nullptr, nullptr};
};

result<opened> openSFTP(app& a, const context& ctx, profile p, const std::string& password,
                        const std::string& fingerprint, const std::optional<std::string>& start,
                        response& out) {
  p.password = password;
  connectAtResult r = connectAt(a, ctx, p, fingerprint, start);
  wipe(p.password);
  if (r.fault) {
    if (!r.keys.empty()) out.keys = json_fields::encode_value(r.keys);
    return *r.fault;
  }
  opened o;
  o.list = std::move(*r.list);
  o.fellBack = r.fellBack;
  bool anyLink = false;
  for (const entry& e : o.list.entries) anyLink = anyLink || e.linkItem;
  if (anyLink) {
    // Links are resolved on a session of their own; whatever happens, the
    // listing is answered, with its unresolved links as they were listed.
    profile withSecret = p;
    withSecret.password = password;
    (void)openSession(a, ctx, withSecret, sessionListLimit, false, [&](wire& w) {
      if (auto e = w.followLinks(o.list)) return std::optional(explain("Check folder links", *e));
      return std::optional<problem>();
    });
    wipe(withSecret.password);
  }
  return o;
}

}  // namespace

problem siteStoreProblem(std::string stage) {
  return issue(std::move(stage), "SITE_STORE", "Could not update saved servers",
               "Check that Corvidel can access its local settings folder.");
}

problem siteNotFoundProblem() {
  return issue("Saved servers", "SITE_NOT_FOUND", "This saved server was removed",
               "Refresh the server list and choose a saved server.");
}

problem credentialStoreProblem() {
  return issue("Sign in", "CREDENTIAL_STORE", "The saved password is unavailable",
               "Enter the password again. Check that your system credential store is unlocked.");
}

remoteConn::~remoteConn() { wipe(password); }

void setFTPConnector(ftpConnector fn) {
  std::lock_guard lock(hooksMu);
  ftpConnect = fn;
}

void setSavedServerHooks(savedServerHooks hooks) {
  std::lock_guard lock(hooksMu);
  savedServers = std::move(hooks);
}

std::shared_ptr<remoteConn> conn(app& a, const std::string& connectionId) {
  std::lock_guard lock(a.conns.mu);
  auto it = a.conns.m.find(connectionId);
  return it == a.conns.m.end() ? nullptr : it->second;
}

void storeConn(app& a, const std::string& connectionId, std::shared_ptr<remoteConn> entry) {
  std::shared_ptr<remoteConn> old;
  std::function<void(const std::string&)> stopWatchers;
  {
    std::lock_guard lock(a.conns.mu);
    auto it = a.conns.m.find(connectionId);
    if (it != a.conns.m.end()) old = it->second;
    if (entry) a.conns.m[connectionId] = entry;
    else if (it != a.conns.m.end()) a.conns.m.erase(it);
    stopWatchers = a.conns.stopWatchers;
  }
  if (entry != old && stopWatchers) stopWatchers(connectionId);
  if (old && old != entry) {
    // Waits for an operation still running on the old connection.
    std::lock_guard lock(old->mu);
    old->client.reset();
  }
}

bool connectionFull(app& a, const std::string& connectionId) {
  std::lock_guard lock(a.conns.mu);
  return !a.conns.m.count(connectionId) && a.conns.m.size() >= connectionLimit;
}

std::vector<profile> connectedProfiles(app& a) {
  std::lock_guard lock(a.conns.mu);
  std::vector<profile> out;
  for (const auto& [id, c] : a.conns.m) out.push_back(c->profile);
  return out;
}

std::string heldSFTPPassword(app& a, const profile& p) {
  if (!isSFTP(p)) return {};
  const std::string sig = signature(p);
  std::lock_guard lock(a.conns.mu);
  for (const auto& [id, c] : a.conns.m) {
    if (isSFTP(c->profile) && !c->password.empty() && c->profile.key == p.key &&
        signature(c->profile) == sig)
      return c->password;
  }
  return {};
}

result<std::string> connectionSecret(app& a, const std::string& connectionId,
                                     const std::string& typed, const std::optional<site>& chosen,
                                     const profile& p) {
  if (!typed.empty()) return typed;
  // An entry's profile and password never change after it was stored.
  if (auto held = conn(a, connectionId)) {
    if (!held->password.empty() && held->profile.key == p.key &&
        signature(held->profile) == signature(p))
      return held->password;
  }
  if (chosen && chosen->remember) {
    auto hooks = currentSavedServers();
    fallible<std::string> pw = hooks.password ? hooks.password(a, *chosen)
                                              : fallible<std::string>(error::text("no keyring"));
    if (!pw) return credentialStoreProblem();
    return std::move(*pw);
  }
  return std::string();
}

response connectServer(app& a, const context& ctx, const request& req) {
  if (connectionFull(a, req.connectionId))
    return failed(issue("Connect", "CONNECTION_LIMIT", "Too many open connections",
                        "Disconnect a server tab before opening another connection."));
  auto hooks = currentSavedServers();
  profile wanted = req.profile;
  std::optional<site> chosen;
  if (!req.siteId.empty()) {
    if (!hooks.find) return failed(unknownActionProblem());
    auto found = hooks.find(a, req.siteId);
    if (!found) return failed(found.failure());
    if (!*found) return failed(siteNotFoundProblem());
    chosen = std::move(**found);
    wanted = chosen->profile;  // the saved server replaces the request's profile entirely
  }
  auto [p, bad] = checked(wanted);
  if (bad) return failed(*bad);
  std::optional<std::string> start;
  if (chosen && validRemoteFolder(chosen->startPath)) start = chosen->startPath;

  auto secret = connectionSecret(a, req.connectionId, req.password, chosen, p);
  if (!secret) return failed(secret.failure());
  secretText password(*secret);
  wipe(*secret);

  response out;
  result<opened> made = problem{};
  if (isSFTP(p)) {
    if (!usableSFTPPassword(password.text()))
      return failed(issue("Sign in", "LOGIN_REJECTED", "This password cannot be used",
                          "Passwords with line breaks are not supported. Check the password and "
                          "try again."));
    made = openSFTP(a, ctx, p, password.text(), req.fingerprint, start, out);
  } else {
    ftpConnector fn;
    {
      std::lock_guard lock(hooksMu);
      fn = ftpConnect;
    }
    if (!fn) return failed(unknownActionProblem());
    auto ftp = fn(a, ctx, p, password.text(), req.fingerprint, start);
    if (ftp) made = opened{std::move(ftp->list), ftp->fellBack, std::move(ftp->client)};
    else made = ftp.failure();
  }
  if (!made) {
    out.error = made.failure();
    return out;
  }

  auto entry = std::make_shared<remoteConn>();
  entry->profile = withoutPassword(p);
  entry->password = password.text();
  entry->client = std::move(made->client);
  storeConn(a, req.connectionId, entry);

  out.list = std::move(made->list);
  out.saved = chosen;
  out.profile = withoutPassword(p);
  if (made->fellBack) {
    problem n = issue("Open start folder", "START_FOLDER_UNAVAILABLE",
                      "The start folder could not be opened, so Corvidel opened the home folder",
                      "Check that the folder still exists, or change the start folder under "
                      "Advanced settings in Saved servers.");
    n.warning = true;
    out.notice = n;
  }
  // The first tab remembers which saved server to reopen at the next start.
  if (req.connectionId.empty() && hooks.setLast) {
    std::string last = chosen && chosen->restore ? chosen->id : "";
    if (hooks.setLast(a, last) == lastWrite::writeFailed && !out.notice) {
      problem n = issue("Save last server", "SITE_STORE",
                        "Connected, but Corvidel could not save startup preferences",
                        "Check the local settings folder if you want Corvidel to remember this "
                        "connection.");
      n.warning = true;
      out.notice = n;
    }
  }
  return out;
}

response disconnectConn(app& a, const std::string& connectionId) {
  storeConn(a, connectionId, nullptr);
  closeUnusedShares(a, connectedProfiles(a));
  if (connectionId.empty()) {
    auto hooks = currentSavedServers();
    if (hooks.setLast) {
      auto w = hooks.setLast(a, "");
      if (w == lastWrite::readFailed || w == lastWrite::writeFailed)
        return failed(siteStoreProblem());
    }
  }
  return {};
}

}  // namespace corvidel
