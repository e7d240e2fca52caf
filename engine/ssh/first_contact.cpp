/*
 * Brings a profile to an open session in two steps: a pin must exist for its endpoint, then a
 * session lists a folder. Without a pin, the keys come from the recent scan or a new one, and
 * unless the given fingerprint matches one of them the call ends with VERIFY_HOST and the keys.
 * The caller then calls again with the approved fingerprint, which the remembered scan answers,
 * and that key is pinned before any sign-in. Each early return sets the fault and leaves the list
 * empty.
 */
#include "ssh/first_contact.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/profile.hpp"
#include "system/atomic_file.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/ssh.hpp"

namespace corvidel {

connectAtResult connectAt(sshClient& ssh, const context& ctx, const profile& in,
                          const std::string& fingerprint, const std::optional<std::string>& start) {
  connectAtResult out;
  auto [p, bad] = checked(in);
  if (bad) {
    out.fault = bad;
    return out;
  }
  const std::string pin = trustPath(ssh.data, p);
  const pinState state = pinStateAt(pin);
  // Ends here rather than counting as no pin, which would offer new keys for a server that already
  // has a pin file.
  if (state == pinState::unreadable || state == pinState::foreign) {
    out.fault = state == pinState::foreign ? foreignPinProblem("Verify server") : unreadableTrust("Verify server");
    return out;
  }
  const bool pinned = state == pinState::present;
  if (!pinned) {
    auto keys = scannedKeys(ssh.scans, p);
    if (!keys) {
      if (auto paused = ssh.backoff.paused(endpoint(p))) {
        out.fault = paused;
        return out;
      }
      profile target = p;
      std::string address;
      if (p.useSSHConfig) {
        const sshConfigHooks& hooks = ssh.config;
        if (!hooks.scanTarget) {
          out.fault = sshConfigUnavailable();
          return out;
        }
        auto t = hooks.scanTarget(ctx, withoutPassword(p));
        if (!t) {
          out.fault = t.failure();
          return out;
        }
        // Only the scan uses the resolved target. Pin, cache and back-off stay under the endpoint
        // of p, so the next call finds them.
        target = t->first;
        address = t->second;
      }
      auto scanned = scan(ssh.scans, ctx, target);
      if (!scanned) {
        // Scan failures with other codes, such as NO_HOST_KEY, leave the next attempt free of a
        // wait.
        if (scanned.failure().code == "UNREACHABLE") ssh.backoff.failedAttempt(endpoint(p), scanned.failure(), ctx);
        out.fault = scanned.failure();
        return out;
      }
      for (hostKey& k : *scanned) k.address = address;
      rememberScan(ssh.scans, p, *scanned);
      keys = std::move(*scanned);
    }
    auto chosen = std::find_if(keys->begin(), keys->end(),
                               [&](const hostKey& k) { return k.fingerprint == fingerprint; });
    // An empty fingerprint asks to see the keys. One that matches none, for example after the scan
    // expired and the server's keys changed, shows the current ones again.
    if (fingerprint.empty() || chosen == keys->end()) {
      out.fault = issue("Verify server", "VERIFY_HOST", "Verify this server",
                        "Compare one fingerprint with the one supplied by your hosting provider "
                        "before trusting it.");
      out.keys = std::move(*keys);
      return out;
    }
    // Exactly the key the user approved; a racing first connection may have
    // pinned first, and OpenSSH then checks against whatever was pinned.
    auto e = writeFileExclusive(pin, endpoint(p) + " " + chosen->kind + " " + chosen->publicKey +
                                         "\n");
    if (e && !e->is(EEXIST)) {
      out.fault = withStoreCause(trustStoreProblem("Verify server", "Could not save server trust",
                                                   "Check that Corvidel can write to its settings folder."),
                                 *e);
      return out;
    }
  }

  listing l;
  bool fellBack = false;
  out.fault = openSession(ssh, ctx, p, sessionListLimit, false, [&](wire& w) -> std::optional<problem> {
    if (start) {
      auto first = listFolder(w, *start);
      if (first) {
        l = std::move(*first);
        return std::nullopt;
      }
      // Falls back to the home folder only when the server answered with an SFTP status. Other
      // failures would hit the second listing too.
      if (!sftpStatusOf(first.failure())) return explain("Open server folder", first.failure());
      fellBack = true;
    }
    auto home = listFolder(w, ".");
    if (!home) return explain("Open server folder", home.failure());
    l = std::move(*home);
    return std::nullopt;
  });
  // The callback fills locals, so a session that ends in a fault hands out no partial result.
  if (!out.fault) {
    out.list = std::move(l);
    out.fellBack = fellBack;
  }
  return out;
}

}  // namespace corvidel
