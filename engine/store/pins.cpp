/*
 * Names the trust pin files of a data folder, finds them, tells what stands at their paths, and
 * orders and removes them. A listing starts with dataFolderNames, whose names pinFiles narrows to
 * one prefix; sortPins orders the finished entries. Paths are examined with lstat, so a link is
 * judged as a link and not by its target. Nothing is cached, so each call sees the folder as it is
 * then.
 */
#include "store/pins.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/ascii.hpp"
#include "system/file_io.hpp"
#include "system/rooted.hpp"

namespace corvidel {

bool pinDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool pinName(std::string_view name, std::string_view prefix) {
  // The prefix test comes first, so substr never starts past the end. For "host-" only names of
  // exactly 69 characters pass; a suffix such as ".tmp" fails.
  return startsWith(name, prefix) && pinDigest(name.substr(prefix.size()));
}

// Joins the parts as given; checking the digest with pinDigest is left to the caller.
std::string pinPath(const std::string& dataFolder, std::string_view prefix, std::string_view digest) {
  std::string path = dataFolder;
  path.append("/").append(prefix).append(digest);
  return path;
}

std::vector<std::string> pinFiles(const std::string& dataFolder, const std::vector<std::string>& names,
                                  std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (!pinName(name, prefix)) continue;
    auto st = lstatPath(dataFolder + "/" + name);
    // A name that vanished since the listing, or that lstat fails on, is left out without an
    // error.
    if (st && !S_ISDIR(st->st_mode)) out.push_back(name);
  }
  return out;
}

pinState pinStateAt(const std::string& path) {
  auto st = lstatPath(path);
  // Only ENOENT means no pin. Other failures, such as a denied folder, stay apart so that they
  // don't pass for a server never seen before.
  if (!st) return st.failure().is(ENOENT) ? pinState::missing : pinState::unreadable;
  return S_ISREG(st->st_mode) ? pinState::present : pinState::foreign;
}

problem trustStoreProblem(std::string stage, std::string title, std::string next) {
  return issue(std::move(stage), "TRUST_STORE", std::move(title), std::move(next));
}

problem unreadableTrust(std::string stage) {
  return trustStoreProblem(std::move(stage), "Could not read saved server trust",
                           "Check that Corvidel can access its settings folder.");
}

problem foreignPinProblem(std::string stage) {
  return trustStoreProblem(std::move(stage), "The saved key of this server cannot be used",
                           "Remove its key under Trusted server keys, then connect again and verify its "
                           "fingerprint.");
}

fallible<std::vector<std::string>> dataFolderNames(const std::string& dataFolder) {
  auto root = rooted::open(dataFolder);
  if (!root) {
    if (root.failure().is(ENOENT)) return std::vector<std::string>{};
    return root.failure();
  }
  return root->names();
}

void sortPins(std::vector<pinnedHost>& pins) {
  std::stable_sort(pins.begin(), pins.end(), [](const pinnedHost& x, const pinnedHost& y) {
    // An empty string sorts before all others, so without this test entries lacking an endpoint
    // would lead the list.
    if (x.endpoint.empty() != y.endpoint.empty()) return !x.endpoint.empty();
    if (x.endpoint == y.endpoint) return x.id < y.id;
    return x.endpoint < y.endpoint;
  });
}

std::optional<error> removePin(const std::string& path) {
  auto e = unlinkPath(path);
  // ENOENT is success, so removing the same pin twice gives no error.
  if (e && !e->is(ENOENT)) return error::system(e->number(), "remove " + path);
  return std::nullopt;
}

}  // namespace corvidel
