#include "ssh/host_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "api/app.hpp"
#include "system/atomic_file.hpp"
#include "core/digest.hpp"
#include "api/dispatcher.hpp"
#include "core/profile.hpp"
#include "system/rooted.hpp"
#include "ssh/sftp.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "ssh/ssh_tools.hpp"

namespace corvidel {

namespace {

constexpr std::string_view keyTypes[] = {"ssh-ed25519", "ecdsa-sha2-nistp256",
                                         "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa"};

std::mutex ftpsMu;
ftpsPinLister ftpsList = nullptr;
ftpsPinPather ftpsPath = nullptr;

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class Fn>
void eachLine(std::string_view text, Fn fn) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    if (!fn(text.substr(start, lf - start))) return;
    start = lf + 1;
  }
}

bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

problem trustStore(std::string stage, std::string title, std::string next) {
  return issue(std::move(stage), "TRUST_STORE", std::move(title), std::move(next));
}

problem unreadableTrust(std::string stage) {
  return trustStore(std::move(stage), "Could not read saved server trust",
                    "Check that Corvidel can access its settings folder.");
}

keyscanOutput runKeyscan(const context& ctx, const profile& p, const std::string& types) {
  toolOptions o;
  o.captureOut = o.captureErr = true;
  o.collect = std::chrono::seconds(1);
  toolResult r = runTool(ctx,
                         {"ssh-keyscan", "-T", std::to_string(keyscanConnectTimeout), "-p",
                          std::to_string(p.port), "-t", types, p.host},
                         o);
  keyscanOutput out;
  out.out = std::move(r.out);
  out.err = std::move(r.err);
  if (r.startError) {
    out.started = false;
    out.failure = r.startError;
  } else if (!r.ok()) {
    out.failure = error::text("ssh-keyscan failed");
  }
  return out;
}

// ssh-keyscan prints "# host:port SSH-2.0-..." on its error output once it
// reached the server, and exits with status 1 when the server offered no key
// of the asked types.
bool reachedServer(std::string_view err) {
  bool seen = false;
  eachLine(err, [&](std::string_view line) {
    seen = line.rfind("# ", 0) == 0 && line.find("SSH-") != std::string_view::npos;
    return !seen;
  });
  return seen;
}

std::chrono::steady_clock::time_point scanNow(app& a) {
  return a.scans.clock ? a.scans.clock() : std::chrono::steady_clock::now();
}

}  // namespace

void setFTPSPinHooks(ftpsPinLister list, ftpsPinPather path) {
  std::lock_guard lock(ftpsMu);
  ftpsList = list;
  ftpsPath = path;
}

std::string trustPath(app& a, const profile& p) {
  return a.data + "/host-" + sha256Hex(endpoint(p));
}

std::string fingerprintOf(std::string_view blob) {
  return "SHA256:" + base64Encode(sha256(blob), false);
}

std::vector<hostKey> parseKeyscan(std::string_view output) {
  std::vector<hostKey> keys;
  eachLine(output, [&](std::string_view line) {
    auto f = words(line);
    if (f.size() != 3) return true;
    if (std::find(std::begin(keyTypes), std::end(keyTypes), f[1]) == std::end(keyTypes))
      return true;
    auto blob = base64Decode(f[2]);
    if (!blob || blob->size() < smallestKeyBlob) return true;
    keys.push_back(hostKey{std::string(f[1]), fingerprintOf(*blob), "", std::string(f[2])});
    return true;
  });
  return keys;
}

result<std::vector<hostKey>> scanTypes(app& a, const context& ctx, const profile& p,
                                       const std::string& types) {
  context limited = ctx.withTimeout(keyscanLimit);
  keyscanOutput r = a.scans.keyscan ? a.scans.keyscan(limited, p, types)
                                    : runKeyscan(limited, p, types);
  if (r.failure && r.out.empty()) {
    if (!r.started)
      return issue("Connect", "SSH_MISSING", "OpenSSH is required",
                   "Enable the OpenSSH client on this computer and try again.");
    if (!reachedServer(r.err))
      return issue("Reach server", "UNREACHABLE", "Could not reach the server",
                   "Check the server address, port and your connection, then try again.");
  }
  auto keys = parseKeyscan(r.out);
  if (keys.empty())
    return issue("Verify server", "NO_HOST_KEY", "Could not read a server fingerprint",
                 "Check the address and ask your host which server key types are supported.");
  return keys;
}

result<std::vector<hostKey>> scan(app& a, const context& ctx, const profile& p) {
  auto keys = scanTypes(a, ctx, p, "ed25519");
  if (!keys && keys.failure().code == "NO_HOST_KEY") return scanTypes(a, ctx, p, "ecdsa,rsa");
  return keys;
}

std::string scanCacheKey(const profile& p) {
  std::string key = endpoint(p);
  if (p.useSSHConfig) {
    key += '\0';
    key += "ssh-config";
  }
  return key;
}

std::optional<std::vector<hostKey>> scannedKeys(app& a, const profile& p) {
  auto now = scanNow(a);
  std::lock_guard lock(a.scans.mu);
  auto it = a.scans.m.find(scanCacheKey(p));
  if (it == a.scans.m.end() || now - it->second.at > scanReuse) return std::nullopt;
  return it->second.keys;
}

void rememberScan(app& a, const profile& p, std::vector<hostKey> keys) {
  auto now = scanNow(a);
  std::lock_guard lock(a.scans.mu);
  a.scans.m[scanCacheKey(p)] = scanCache::scanEntry{std::move(keys), now};
}

std::optional<error> writeFileExclusive(const std::string& path, std::string_view bytes) {
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return error::system(errno, "create " + path);
  std::size_t done = 0;
  std::optional<error> failure;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = error::system(n < 0 ? errno : EIO, "write " + path);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!failure && ::fsync(fd.get()) != 0) failure = error::system(errno, "sync " + path);
  if (::close(fd.release()) != 0 && !failure) failure = error::system(errno, "close " + path);
  // A pin that is not whole is no pin: it goes again.
  if (failure) ::unlink(path.c_str());
  return failure;
}

pinnedHost readPin(const std::string& data, const std::string& id) {
  pinnedHost pin;
  pin.id = id;
  std::string text;
  if (readFileHead(data + "/host-" + id, pinReadLimit, text)) return pin;
  eachLine(text, [&](std::string_view line) {
    auto f = words(line);
    if (f.size() < 3 || f[0].front() == '#') return true;
    auto blob = base64Decode(f[2]);
    if (!blob || blob->size() < smallestKeyBlob) return true;
    pin.kind = std::string(f[1]);
    pin.fingerprint = fingerprintOf(*blob);
    // A line naming another endpoint than its file is shown without one.
    if (sha256Hex(f[0]) == id) pin.endpoint = std::string(f[0]);
    return false;
  });
  return pin;
}

connectAtResult connectAt(app& a, const context& ctx, const profile& in,
                          const std::string& fingerprint, const std::optional<std::string>& start) {
  connectAtResult out;
  auto [p, bad] = checked(in);
  if (bad) {
    out.fault = bad;
    return out;
  }
  const std::string pin = trustPath(a, p);
  struct stat st {};
  bool pinned = ::stat(pin.c_str(), &st) == 0;
  if (!pinned && errno != ENOENT) {
    out.fault = unreadableTrust("Verify server");
    return out;
  }
  if (!pinned) {
    auto keys = scannedKeys(a, p);
    if (!keys) {
      if (auto paused = a.backoff.paused(endpoint(p))) {
        out.fault = paused;
        return out;
      }
      profile target = p;
      std::string address;
      if (p.useSSHConfig) {
        auto hooks = currentSSHConfigHooks();
        if (!hooks.scanTarget) {
          out.fault = issue("Connect", "SSH_CONFIG", "Corvidel could not read your SSH config",
                            "Turn off \u201cUse my ~/.ssh/config\u201d for this server, then try "
                            "again.");
          return out;
        }
        auto t = hooks.scanTarget(ctx, withoutPassword(p));
        if (!t) {
          out.fault = t.failure();
          return out;
        }
        target = t->first;
        address = t->second;
      }
      auto scanned = scan(a, ctx, target);
      if (!scanned) {
        if (scanned.failure().code == "UNREACHABLE") a.backoff.failed(endpoint(p));
        out.fault = scanned.failure();
        return out;
      }
      for (hostKey& k : *scanned) k.address = address;
      rememberScan(a, p, *scanned);
      keys = std::move(*scanned);
    }
    auto chosen = std::find_if(keys->begin(), keys->end(),
                               [&](const hostKey& k) { return k.fingerprint == fingerprint; });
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
      out.fault = trustStore("Verify server", "Could not save server trust",
                             "Check that Corvidel can write to its settings folder.");
      return out;
    }
  }

  listing l;
  bool fellBack = false;
  out.fault = openSession(a, ctx, p, sessionListLimit, false, [&](wire& w) -> std::optional<problem> {
    if (start) {
      auto first = w.list(*start);
      if (first) {
        l = std::move(*first);
        return std::nullopt;
      }
      if (!sftpStatusOf(first.failure())) return explain("Open server folder", first.failure());
      fellBack = true;
    }
    auto home = w.list(".");
    if (!home) return explain("Open server folder", home.failure());
    l = std::move(*home);
    return std::nullopt;
  });
  if (!out.fault) {
    out.list = std::move(l);
    out.fellBack = fellBack;
  }
  return out;
}

response listHostKeys(app& a) {
  auto root = rooted::open(a.data);
  std::vector<pinnedHost> pins;
  if (!root) {
    if (root.failure().is(ENOENT)) {
      response r;
      r.hostKeys = json::array();
      return r;
    }
    return failed(unreadableTrust("Trusted servers"));
  }
  auto names = root->names();
  if (!names) return failed(unreadableTrust("Trusted servers"));
  for (const std::string& name : *names) {
    if (name.size() != 69 || name.rfind("host-", 0) != 0 || !isHex64(name.substr(5))) continue;
    auto st = root->lstat(name);
    if (!st || !S_ISREG(st->st_mode)) continue;
    pins.push_back(readPin(a.data, name.substr(5)));
  }
  ftpsPinLister lister;
  {
    std::lock_guard lock(ftpsMu);
    lister = ftpsList;
  }
  if (lister) {
    auto ftps = lister(a, *names);
    pins.insert(pins.end(), ftps.begin(), ftps.end());
  }
  std::stable_sort(pins.begin(), pins.end(), [](const pinnedHost& x, const pinnedHost& y) {
    if (x.endpoint.empty() != y.endpoint.empty()) return !x.endpoint.empty();
    if (x.endpoint == y.endpoint) return x.id < y.id;
    return x.endpoint < y.endpoint;
  });
  response r;
  r.hostKeys = json_fields::encode_value(pins);
  return r;
}

response forgetHostKey(app& a, const request& req) {
  response answer = [&]() -> response {
    std::string file;
    const std::string& id = req.hostKeyId;
    if (id.size() == 69 && id.rfind("ftps-", 0) == 0 && isHex64(id.substr(5))) {
      file = a.data + "/" + id;
    } else if (!id.empty()) {
      if (!isHex64(id))
        return failed(issue("Trusted servers", "INVALID_HOST_KEY", "Choose a saved server key",
                            "Reopen Saved servers and choose the key again."));
      file = a.data + "/host-" + id;
    } else {
      auto [p, bad] = checked(req.profile);
      if (bad) return failed(*bad);
      if (p.protocol == "ftps") {
        ftpsPinPather pather;
        {
          std::lock_guard lock(ftpsMu);
          pather = ftpsPath;
        }
        if (!pather) return failed(unknownActionProblem());
        auto path = pather(a, p);
        if (!path) return failed(path.failure());
        file = *path;
      } else if (p.protocol == "sftp") {
        file = trustPath(a, p);
      } else {
        return failed(issue("Trusted servers", "INVALID_PROTOCOL",
                            "Only SFTP and FTPS servers have saved keys",
                            "Choose an SFTP or FTPS server."));
      }
    }
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return failed(trustStore("Trusted servers", "Could not remove the saved server key",
                               "Check that Corvidel can write to its settings folder."));
    // A scan kept from before holds the keys the user was shown then; the
    // next connection must show what the server offers now.
    {
      std::lock_guard lock(a.scans.mu);
      a.scans.m.clear();
    }
    return listHostKeys(a);
  }();
  // No master signed in under the forgotten key may serve another session.
  closeSharedConnections(a);
  return answer;
}

}  // namespace corvidel
