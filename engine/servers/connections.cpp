/*
 * Opens a server connection for a tab, registers it, and takes it down again. connectTo settles
 * the profile first (a saved server's or the request's), then the password, then connects over
 * SFTP or FTP, and stores an entry under the connection id only once that has succeeded. Failures
 * come back in the outcome's `error`, and later troubles that leave the connection usable come
 * back as its `notice`. The tab with the empty id is the first one, and it alone updates which
 * server is reopened at the next start.
 */
#include "servers/connections.hpp"

#include "core/names.hpp"
#include "core/profile.hpp"
#include "core/wipe.hpp"
#include "servers/ftp_remote.hpp"
#include "servers/sites.hpp"
#include "ssh/first_contact.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"

namespace corvidel {

namespace {

// The view is given its length of 3 so that the zero byte counts as a refused character too,
// beside CR and LF.
bool usableSFTPPassword(const std::string& pw) {
  return pw.size() <= sftpLongestPassword &&
         pw.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// What a connect produced before it is registered.
struct opened {
  // An SFTP connect leaves `client` null; the FTP branch of connectTo fills it.
  corvidel::listing list;
  bool fellBack = false;
  ftpClientPtr client{nullptr, nullptr};
};

// Works on its own copy of the profile, which carries the password and is wiped on both ways out.
// On a fault the server's keys go into `out`, since the returned problem has no place for them and
// connectTo's `fail` keeps them.
result<opened> openSFTP(const serverAccess& s, const context& ctx, profile p, const std::string& password,
                        const std::string& fingerprint, const std::optional<std::string>& start,
                        connectOutcome& out) {
  p.password = password;
  p = withHeldPassword(s.conns, std::move(p));
  connectAtResult r = connectAt(s.ssh, ctx, p, fingerprint, start);
  if (r.fault) {
    wipe(p.password);
    out.keys = std::move(r.keys);
    return *r.fault;
  }
  opened o;
  o.list = std::move(*r.list);
  o.fellBack = r.fellBack;
  // The second session is opened only when the listing holds at least one link.
  bool anyLink = false;
  for (const entry& e : o.list.entries) anyLink = anyLink || e.linkItem;
  if (anyLink) {
    // Links are resolved on a session of their own; whatever happens, the
    // listing is answered, with its unresolved links as they were listed.
    (void)openSession(s.ssh, ctx, p, sessionListLimit, false, [&](wire& w) {
      if (auto e = followLinks(w, o.list)) return std::optional(explain("Check folder links", *e));
      return std::optional<problem>();
    });
  }
  wipe(p.password);
  return o;
}

}  // namespace

connectOrder::~connectOrder() { wipe(password); }

// Tries the typed password, then the one this tab already holds, then the remembered one. An empty
// string means that none was found, which is no failure.
result<std::string> connectionSecret(const serverAccess& s, const std::string& connectionId,
                                     const std::string& typed, const std::optional<site>& chosen,
                                     const profile& p) {
  if (!typed.empty()) return typed;
  // An entry's profile and password never change after it was stored.
  if (auto held = s.conns.find(connectionId)) {
    // The key and the signature must both match, so a tab now pointed at another server does not
    // send it the password of the former one.
    if (!held->password.empty() && held->profile.key == p.key &&
        signature(held->profile) == signature(p))
      return held->password;
  }
  if (chosen && chosen->remember) {
    fallible<std::string> pw = rememberedPassword(s.data, s.vault, *chosen);
    // A store that cannot be read ends the connect here, rather than trying to sign in with an
    // empty password.
    if (!pw) return credentialStoreProblem();
    return std::move(*pw);
  }
  return std::string();
}

connectOutcome connectTo(const serverAccess& s, const context& ctx, const connectOrder& order) {
  connectOutcome out;
  // Moves `out` away, so each use must be returned at once. Fields set before, such as the keys,
  // go along with the error.
  auto fail = [&](problem p) {
    out.error = std::move(p);
    return std::move(out);
  };
  if (s.conns.full(order.connectionId))
    return fail(issue("Connect", "CONNECTION_LIMIT", "Too many open connections",
                      "Disconnect a server tab before opening another connection."));
  profile wanted = order.profile;
  std::optional<site> chosen;
  if (!order.siteId.empty()) {
    auto found = findSavedSite(s.data, order.siteId);
    if (!found) return fail(found.failure());
    if (!*found) return fail(siteNotFoundProblem());
    chosen = std::move(**found);
    wanted = chosen->profile;  // the saved server replaces the request's profile entirely
  }
  auto [p, bad] = checked(wanted);
  if (bad) return fail(*bad);
  std::optional<std::string> start;
  // A start folder that breaks the path rule is left out, and the connect goes on without one.
  if (chosen && validRemoteFolder(chosen->startPath)) start = chosen->startPath;

  auto secret = connectionSecret(s, order.connectionId, order.password, chosen, p);
  if (!secret) return fail(secret.failure());
  // The plain copy is wiped only after the password has been taken from it.
  secretText password(*secret);
  wipe(*secret);

  // A placeholder problem; both branches below replace it.
  result<opened> made = problem{};
  if (isSFTP(p)) {
    if (!usableSFTPPassword(password.text()))
      return fail(issue("Sign in", "LOGIN_REJECTED", "This password cannot be used",
                        "Passwords with line breaks are not supported. Check the password and "
                        "try again."));
    made = openSFTP(s, ctx, p, password.text(), order.fingerprint, start, out);
  } else {
    auto ftp = connectFTP(s, ctx, p, password.text(), order.fingerprint, start);
    if (ftp) made = opened{std::move(ftp->list), ftp->fellBack, std::move(ftp->client)};
    else made = ftp.failure();
  }
  if (!made) return fail(made.failure());

  // Filled completely before it is stored, because connectionSecret relies on stored entries not
  // changing. The password is kept beside a profile that has none.
  auto entry = std::make_shared<remoteConn>();
  entry->profile = withoutPassword(p);
  entry->password = password.text();
  entry->client = std::move(made->client);
  s.conns.store(order.connectionId, entry);

  out.list = std::move(made->list);
  out.saved = chosen;
  out.profile = withoutPassword(p);
  if (made->fellBack) {
    out.notice = warningIssue("Open start folder", "START_FOLDER_UNAVAILABLE",
                              "The start folder could not be opened, so Corvidel opened the home folder",
                              "Check that the folder still exists, or change the start folder under "
                              "Advanced settings in Saved servers.");
  }
  // The first tab remembers which saved server to reopen at the next start.
  if (order.connectionId.empty()) {
    // An unsaved server, or a saved one without `restore`, stores an empty id, which clears an
    // earlier choice.
    std::string last = chosen && chosen->restore ? chosen->id : "";
    auto w = setLastServer(s.data, last);
    // An earlier notice about the start folder is kept in preference to this one.
    if (w.state == lastWrite::writeFailed && !out.notice) {
      out.notice = withStoreCause(warningIssue("Save last server", "SITE_STORE",
                                               "Connected, but Corvidel could not save startup preferences",
                                               "Check the local settings folder if you want Corvidel to remember "
                                               "this connection."),
                                  w.cause);
    }
  }
  return out;
}

std::optional<problem> disconnectTab(const serverAccess& s, const std::string& connectionId) {
  // The entry goes first, so that its profile no longer counts among those in use when the unused
  // shares are closed.
  s.conns.store(connectionId, nullptr);
  closeUnusedShares(s.ssh, s.conns.profiles());
  if (connectionId.empty()) {
    auto w = setLastServer(s.data, "");
    // By now the tab is already disconnected; the problem concerns only the startup choice.
    if (w.state == lastWrite::readFailed || w.state == lastWrite::writeFailed)
      return withStoreCause(siteStoreProblem(), w.cause);
  }
  return std::nullopt;
}

}  // namespace corvidel
