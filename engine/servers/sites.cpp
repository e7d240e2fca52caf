#include "servers/sites.hpp"

#include <algorithm>
#include <cerrno>

#include "api/app.hpp"
#include "core/ascii.hpp"
#include "system/atomic_file.hpp"
#include "servers/connections.hpp"
#include "core/digest.hpp"
#include "api/dispatcher.hpp"
#include "core/names.hpp"
#include "system/keychain.hpp"
#include "core/profile.hpp"
#include "core/wipe.hpp"

namespace corvidel {

namespace {

constexpr std::string_view sitesTempPrefix = "sites";  // ".sites-<random>.json"

std::string sitesPath(const app& a) { return a.data + "/" + std::string(sitesFileName); }

problem siteLimit() {
  return issue("Saved servers", "SITE_LIMIT", "The server list is full",
               "Remove a saved server before adding another.");
}

problem credentialCleanup() {
  problem p = issue("Saved credentials", "CREDENTIAL_CLEANUP",
                    "The previous stored password could not be removed",
                    "Use your system credential settings to remove the old Corvidel entry if "
                    "needed.");
  p.warning = true;
  return p;
}

// A password the keyring may keep: what a sign-in can send on one line.
bool rememberable(std::string_view pw) {
  return !pw.empty() && pw.size() <= maxSecretBytes &&
         pw.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// C0, DEL and the C1 controls (U+0080 to U+009F, "\xc2\x80" to "\xc2\x9f" in
// UTF-8) of valid UTF-8 text.
bool holdsControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

std::vector<site>::iterator findSite(std::vector<site>& sites, const std::string& id) {
  return std::find_if(sites.begin(), sites.end(), [&](const site& s) { return s.id == id; });
}

response withBook(sitebook book) {
  response r;
  r.book = std::move(book);
  return r;
}

}  // namespace

fallible<sitebook> readSites(const app& a) {
  std::string text;
  if (auto e = readFileLimited(sitesPath(a), sitesFileLimit, text)) {
    if (e->is(ENOENT)) return sitebook{};
    if (e->is(EFBIG)) return error::text("site collection is too large");
    return *e;
  }
  auto doc = parseJSON(text);
  if (!doc) return error::text("sites.json is not valid JSON");
  sitebook book;
  // Later versions may add keys; this one keeps what it knows.
  if (auto bad = json_fields::decode_record(*doc, book, {.ignoreUnknown = true}))
    return error::text("sites.json: " + bad->where + ": " + bad->what);
  return book;
}

std::optional<error> writeSites(const app& a, const std::vector<site>& sites,
                                const std::string& last,
                                const std::vector<bookmark>& localBookmarks) {
  sitebook book{sites, last, localBookmarks};
  std::string text;
  try {
    text = json_fields::encode_record(book).dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return error::text(std::string("encode sites.json: ") + e.what());
  }
  text += '\n';
  // A book the reader would refuse would lock the user out of every saved
  // server until the file is repaired by hand.
  if (text.size() > sitesFileLimit) return error::system(EFBIG, "sites.json over 4 MiB");
  return writeFileAtomic(a.data, sitesFileName, text, sitesTempPrefix, ".json");
}

std::string secretKey(const app& a, const site& s) {
  std::string input = a.data;
  input += '\0';
  input += s.id;
  input += '\0';
  input += signature(s.profile);
  return sha256Hex(input);
}

std::optional<std::string> normalizeGroup(std::string_view text) {
  if (!validUTF8(text)) return std::nullopt;
  std::vector<std::string_view> names;
  while (true) {
    auto slash = text.find('/');
    std::string_view piece = trimSpace(text.substr(0, slash));
    if (!piece.empty()) {
      if (holdsControl(piece)) return std::nullopt;
      names.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += '/';
    out += names[i];
  }
  if (names.size() > maxGroupLevels || out.size() > maxGroupBytes) return std::nullopt;
  return out;
}

response listSites(app& a) {
  auto book = readSites(a);
  if (!book) return failed(siteStoreProblem());
  return withBook(std::move(*book));
}

response storeSite(app& a, const request& req) {
  auto book = readSites(a);
  if (!book) return failed(siteStoreProblem());

  site next = req.site.value_or(site{});
  next.name = std::string(trimSpace(next.name));
  auto [p, bad] = checked(next.profile);
  if (bad) return failed(*bad);
  next.profile = withoutPassword(p);
  if (next.name.size() > maxSiteNameBytes)
    return failed(issue("Saved servers", "SITE_NAME", "Choose a shorter server name",
                        "Use a name with at most 120 bytes."));
  if (next.name.empty()) next.name = next.profile.host;
  auto group = normalizeGroup(next.group);
  if (!group)
    return failed(issue("Saved servers", "SITE_GROUP", "Check the group name",
                        "Use at most 3 levels separated by /, such as Clients/Company A, and at "
                        "most 100 characters."));
  next.group = *group;
  next.startPath = std::string(trimSpace(next.startPath));
  if (!next.startPath.empty() && !validRemoteFolder(next.startPath))
    return failed(issue("Saved servers", "SITE_START_PATH", "Check the start folder",
                        "Enter a full server path such as /var/www, or leave the start folder "
                        "empty to open the home folder."));
  // Nobody is there to type a password at start: an FTP server restores only
  // with a remembered one (SFTP may sign in with a key or the agent).
  if (!isSFTP(next.profile) && !next.remember) next.restore = false;

  std::optional<site> old;
  auto at = book->sites.end();  // the record the save replaces
  if (!next.id.empty()) {
    at = findSite(book->sites, next.id);
    if (at == book->sites.end()) return failed(siteNotFoundProblem());
    old = *at;
    next.favorite = old->favorite;
    next.bookmarks = old->bookmarks;
  } else {
    if (book->sites.size() >= maxSites) return failed(siteLimit());
    auto id = randomToken();
    if (!id) return failed(siteStoreProblem());
    next.id = *id;
    next.favorite = false;
    next.bookmarks.clear();
  }

  const std::string newKey = secretKey(a, next);
  const std::string oldKey = old ? secretKey(a, *old) : std::string();
  const bool sameItem = old && old->remember && oldKey == newKey;

  // Remembering without retyping: the password the visible tab signed in with.
  secretText password(req.password);
  if (password.empty() && next.remember && !sameItem) {
    if (auto held = conn(a, req.connectionId);
        held && signature(held->profile) == signature(next.profile))
      password = secretText(held->password);
  }
  bool stored = false;
  if (next.remember) {
    if (password.empty() && !sameItem)
      return failed(issue("Sign in", "PASSWORD_REQUIRED", "Enter the server password",
                          "Enter a password to enable remembered sign-in."));
    if (!password.empty()) {
      if (!rememberable(password.text())) return failed(credentialStoreProblem());
      if (storeSecret(a.data, newKey, password.text())) return failed(credentialStoreProblem());
      stored = true;
    }
  }

  if (at != book->sites.end()) *at = next;
  else book->sites.push_back(next);
  if (book->last == next.id &&
      (!next.restore || (old && signature(old->profile) != signature(next.profile))))
    book->last.clear();

  if (auto e = writeSites(a, book->sites, book->last, book->localBookmarks)) {
    if (stored && !sameItem) (void)removeSecret(a.data, newKey);
    return failed(e->is(EFBIG) ? siteLimit() : siteStoreProblem());
  }

  response out = withBook(std::move(*book));
  out.saved = next;
  // The old item goes only when nothing uses it any more: the new record
  // forgets the password, or keeps it under another account. With the same
  // account the item is the one just written.
  if (old && old->remember && (!next.remember || oldKey != newKey)) {
    if (removeSecret(a.data, oldKey)) out.notice = credentialCleanup();
  }
  return out;
}

response favoriteSite(app& a, const std::string& siteId, bool favorite) {
  auto book = readSites(a);
  if (!book) return failed(siteStoreProblem());
  auto it = findSite(book->sites, siteId);
  if (it == book->sites.end()) return failed(siteNotFoundProblem());
  if (it->favorite != favorite) {
    it->favorite = favorite;
    if (writeSites(a, book->sites, book->last, book->localBookmarks)) return failed(siteStoreProblem());
  }
  return withBook(std::move(*book));
}

response forgetSite(app& a, const std::string& siteId) {
  auto book = readSites(a);
  if (!book) return failed(siteStoreProblem());
  auto it = findSite(book->sites, siteId);
  if (it == book->sites.end()) return failed(siteNotFoundProblem());
  site removed = *it;
  book->sites.erase(it);
  if (book->last == siteId) book->last.clear();
  if (writeSites(a, book->sites, book->last, book->localBookmarks)) return failed(siteStoreProblem());
  response out = withBook(std::move(*book));
  // Open connections to the server stay open; only the stored password goes.
  if (removed.remember && removeSecret(a.data, secretKey(a, removed)))
    out.notice = credentialCleanup();
  return out;
}

void startSites(app&) {
  setActionHandler("sites", [](app& a, const context&, request&) { return listSites(a); });
  setActionHandler("save-site", [](app& a, const context&, request& req) {
    return storeSite(a, req);
  });
  setActionHandler("favorite-site", [](app& a, const context&, request& req) {
    return favoriteSite(a, req.siteId, req.favorite);
  });
  setActionHandler("delete-site", [](app& a, const context&, request& req) {
    return forgetSite(a, req.siteId);
  });

  savedServerHooks hooks;
  hooks.find = [](app& a, const std::string& id) -> result<std::optional<site>> {
    auto book = readSites(a);
    if (!book) return siteStoreProblem();
    auto it = findSite(book->sites, id);
    if (it == book->sites.end()) return std::optional<site>();
    return std::optional<site>(*it);
  };
  hooks.setLast = [](app& a, const std::string& last) {
    auto book = readSites(a);
    if (!book) return lastWrite::readFailed;
    if (book->last == last) return lastWrite::unchanged;
    if (writeSites(a, book->sites, last, book->localBookmarks)) return lastWrite::writeFailed;
    return lastWrite::written;
  };
  hooks.password = [](app& a, const site& s) -> fallible<std::string> {
    return loadSecret(a.data, secretKey(a, s));
  };
  setSavedServerHooks(std::move(hooks));
}

}  // namespace corvidel
