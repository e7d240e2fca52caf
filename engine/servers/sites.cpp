/*
 * Changes the saved-server book and keeps the keyring items of remembered passwords in step with
 * it. A change takes the lock with holdSites, reads the whole book, edits it in memory and hands
 * it to writeSites while the lock is still held. The order against the keyring matters: saveSite
 * stores a new password before the book is written, while superseded or removed passwords go only
 * after the write succeeded. secretKey ties the two stores together, so the same record must yield
 * the same key when storing, loading and removing.
 */
#include "servers/sites.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/ascii.hpp"
#include "core/digest.hpp"
#include "core/names.hpp"
#include "core/profile.hpp"
#include "core/wipe.hpp"
#include "system/atomic_file.hpp"
#include "system/store_file.hpp"

namespace corvidel {

namespace {


std::string sitesPath(const std::string& dataFolder) { return dataFolder + "/" + std::string(sitesFileName); }

// The book's lock within this process; holdSites adds the lock file's.
std::mutex sitesFileMu;

problem siteLimit() {
  return issue("Saved servers", "SITE_LIMIT", "The server list is full",
               "Remove a saved server before adding another.");
}

// A warning rather than a failure: by the time it is raised the book is already written, so
// callers attach it as a notice to a successful result.
problem credentialCleanup() {
  return warningIssue("Saved credentials", "CREDENTIAL_CLEANUP",
                      "The previous stored password could not be removed",
                      "Use your system credential settings to remove the old Corvidel entry if "
                      "needed.");
}

// A password the keyring may keep: what a sign-in can send on one line.
bool rememberable(std::string_view pw) {
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it.
  return !pw.empty() && pw.size() <= maxSecretBytes &&
         pw.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The iterator points into the given vector, so it holds only until a record is added or erased.
std::vector<site>::iterator findSite(std::vector<site>& sites, const std::string& id) {
  return std::find_if(sites.begin(), sites.end(), [&](const site& s) { return s.id == id; });
}

}  // namespace

namespace {

// Wraps EBADMSG so that siteReadProblem can tell a damaged file from a folder that could not be
// reached.
error damagedBook(std::string why) { return error::wrap("sites.json: " + why, error::system(EBADMSG)); }

}  // namespace

fallible<storeLock> holdSites(const std::string& dataFolder) {
  return storeLock::take(sitesFileMu, dataFolder, sitesLockName);
}

fallible<sitebook> readSites(const std::string& dataFolder) {
  std::string text;
  if (auto e = readStoreFile(sitesPath(dataFolder), sitesFileLimit, text)) {
    // Only a missing file counts as an empty book. Any other failure must stay an error, or the
    // next save would replace the stored servers with a nearly empty list.
    if (e->is(ENOENT)) return sitebook{};
    if (foreignStore(*e)) return damagedBook(e->message());
    return *e;
  }
  auto doc = parseJSON(text);
  if (!doc) return damagedBook("not valid JSON");
  sitebook book;
  // Later versions may add keys; this one keeps what it knows.
  if (auto bad = json_fields::decodeRecord(*doc, book, {.ignoreUnknown = true}))
    return damagedBook(bad->where + ": " + bad->what);
  return book;
}

// Takes no lock itself: the caller must hold holdSites since before its readSites, or a change
// made in between would be overwritten.
std::optional<error> writeSites(const std::string& dataFolder, const std::vector<site>& sites,
                                const std::string& last,
                                const std::vector<bookmark>& localBookmarks) {
  sitebook book{sites, last, localBookmarks};
  std::string text;
  try {
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character
    // instead of making dump throw, so one odd name cannot block every save.
    text = json_fields::encodeRecord(book).dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return error::text(std::string("encode sites.json: ") + e.what());
  }
  text += '\n';
  // A book the reader would refuse would lock the user out of every saved
  // server until the file is repaired by hand.
  if (text.size() > sitesFileLimit) return error::system(EFBIG, "sites.json over 4 MiB");
  return writeFileAtomic(dataFolder, sitesFileName, text, sitesTemporary.prefix, sitesTemporary.suffix);
}

// The NUL bytes keep neighbouring parts apart: folder "/a" with id "bc" and folder "/ab" with id
// "c" would otherwise hash the same input. A changed folder, id or signature gives another key,
// under which an earlier password is no longer found.
std::string secretKey(const std::string& dataFolder, const site& s) {
  std::string input = dataFolder;
  input += '\0';
  input += s.id;
  input += '\0';
  input += signature(s.profile);
  return sha256Hex(input);
}

problem siteStoreProblem(std::string stage) {
  return issue(std::move(stage), "SITE_STORE", "Could not update saved servers",
               "Check that Corvidel can access its local settings folder.");
}

problem siteReadProblem(const error& e) {
  // Writing a new book over one that cannot be read would lose every saved
  // server in it: the file stays for the user to repair or replace.
  if (e.is(EBADMSG) || foreignStore(e))
    return issue("Saved servers", "SITE_STORE", "The saved servers file is damaged",
                 "Corvidel left sites.json in its settings folder as it is. Repair the file, or move it "
                 "away and import a server backup.");
  return withStoreCause(siteStoreProblem(), e);
}

problem siteNotFoundProblem() {
  return issue("Saved servers", "SITE_NOT_FOUND", "This saved server was removed",
               "Refresh the server list and choose a saved server.");
}

problem siteGroupProblem() {
  return issue("Saved servers", "SITE_GROUP", "Check the group name",
               "Use at most 3 levels separated by /, such as Clients/Company A, and at most 100 "
               "characters.");
}

problem credentialStoreProblem() {
  return issue("Sign in", "CREDENTIAL_STORE", "The saved password is unavailable",
               "Enter the password again. Check that your system credential store is unlocked.");
}

result<savedSite> saveSite(const std::string& dataFolder, const secretVault& vault, site next,
                           std::string_view typed, const std::shared_ptr<remoteConn>& tab) {
  // Must stay alive until the function returns, as it covers the read, the keyring steps and the
  // write.
  auto held = holdSites(dataFolder);
  if (!held) return withStoreCause(siteStoreProblem(), held.failure());
  auto book = readSites(dataFolder);
  if (!book) return siteReadProblem(book.failure());

  next.name = std::string(trimSpace(next.name));
  auto [p, bad] = checked(next.profile);
  if (bad) return *bad;
  // The password is stripped before the record can reach the book; from here it travels only in
  // `typed` or the tab.
  next.profile = withoutPassword(p);
  if (next.name.size() > maxSiteNameBytes)
    return issue("Saved servers", "SITE_NAME", "Choose a shorter server name",
                 "Use a name with at most 120 bytes.");
  if (next.name.empty()) next.name = next.profile.host;
  auto group = normalizeGroup(next.group);
  if (!group) return siteGroupProblem();
  next.group = *group;
  next.startPath = std::string(trimSpace(next.startPath));
  if (!next.startPath.empty() && !validRemoteFolder(next.startPath))
    return issue("Saved servers", "SITE_START_PATH", "Check the start folder",
                 "Enter a full server path such as /var/www, or leave the start folder "
                 "empty to open the home folder.");
  // Nobody is there to type a password at start: an FTP server restores only
  // with a remembered one (SFTP may sign in with a key or the agent).
  if (!isSFTP(next.profile) && !next.remember) next.restore = false;

  std::optional<site> old;
  // Stays valid until it is used for the replacement below, because nothing changes the vector in
  // between.
  auto at = book->sites.end();  // the record the save replaces
  if (!next.id.empty()) {
    at = findSite(book->sites, next.id);
    if (at == book->sites.end()) return siteNotFoundProblem();
    // A copy, since the record itself is overwritten before the old key and signature are last
    // needed.
    old = *at;
    // Favorite and bookmarks come from the stored record, so whatever the caller sent for them is
    // ignored; setFavorite is the way to change the first.
    next.favorite = old->favorite;
    next.bookmarks = old->bookmarks;
  } else {
    // The limit applies to additions only: with 5,000 servers stored, an existing one can still be
    // edited.
    if (book->sites.size() >= maxSites) return siteLimit();
    auto id = randomToken();
    if (!id) return siteStoreProblem();
    next.id = *id;
    next.favorite = false;
    next.bookmarks.clear();
  }

  const std::string newKey = secretKey(dataFolder, next);
  const std::string oldKey = old ? secretKey(dataFolder, *old) : std::string();
  // True when the keyring already holds a password under the key the new record will use. An empty
  // password field then means "keep it": renaming a remembered server neither asks for the
  // password nor touches the item.
  const bool sameItem = old && old->remember && oldKey == newKey;

  // Remembering without retyping: the password the visible tab signed in with.
  secretText password(typed);
  if (password.empty() && next.remember && !sameItem && tab &&
      signature(tab->profile) == signature(next.profile))
    password = secretText(tab->password);
  bool stored = false;
  if (next.remember) {
    if (password.empty() && !sameItem)
      return issue("Sign in", "PASSWORD_REQUIRED", "Enter the server password",
                   "Enter a password to enable remembered sign-in.");
    if (!password.empty()) {
      if (!rememberable(password.text())) return credentialStoreProblem();
      // Stored ahead of the book, so a keyring failure returns with sites.json unchanged.
      if (vault.store(dataFolder, newKey, password.text())) return credentialStoreProblem();
      stored = true;
    }
  }

  if (at != book->sites.end()) *at = next;
  else book->sites.push_back(next);
  // The server to reconnect at start is forgotten when it may no longer restore, or when its
  // account identity changed and the id now stands for another sign-in.
  if (book->last == next.id &&
      (!next.restore || (old && signature(old->profile) != signature(next.profile))))
    book->last.clear();

  if (auto e = writeSites(dataFolder, book->sites, book->last, book->localBookmarks)) {
    // The file still holds the old state, so a fresh item would belong to no record. Under
    // sameItem the stored record still refers to that key, and removing it would lose its
    // password.
    if (stored && !sameItem) (void)vault.remove(dataFolder, newKey);
    // EFBIG is what writeSites returns for a book over its size limit, so the user is told the
    // list is full even below 5,000 servers.
    return e->is(EFBIG) ? siteLimit() : withStoreCause(siteStoreProblem(), *e);
  }

  savedSite out{std::move(*book), next, std::nullopt};
  // The old item goes only when nothing uses it any more: the new record
  // forgets the password, or keeps it under another account. With the same
  // account the item is the one just written.
  if (old && old->remember && (!next.remember || oldKey != newKey)) {
    if (vault.remove(dataFolder, oldKey)) out.notice = credentialCleanup();
  }
  return out;
}

result<sitebook> setFavorite(const std::string& dataFolder, const std::string& siteId, bool favorite) {
  auto held = holdSites(dataFolder);
  if (!held) return withStoreCause(siteStoreProblem(), held.failure());
  auto book = readSites(dataFolder);
  if (!book) return siteReadProblem(book.failure());
  auto it = findSite(book->sites, siteId);
  if (it == book->sites.end()) return siteNotFoundProblem();
  // An unchanged flag skips the write but still returns the book as a success.
  if (it->favorite != favorite) {
    it->favorite = favorite;
    if (auto e = writeSites(dataFolder, book->sites, book->last, book->localBookmarks))
      return withStoreCause(siteStoreProblem(), *e);
  }
  return std::move(*book);
}

result<removedSite> removeSite(const std::string& dataFolder, const secretVault& vault,
                               const std::string& siteId) {
  auto held = holdSites(dataFolder);
  if (!held) return withStoreCause(siteStoreProblem(), held.failure());
  auto book = readSites(dataFolder);
  if (!book) return siteReadProblem(book.failure());
  auto it = findSite(book->sites, siteId);
  if (it == book->sites.end()) return siteNotFoundProblem();
  // Copied before the erase, because the id and profile are needed afterwards to derive the
  // keyring key.
  site removed = *it;
  book->sites.erase(it);
  if (book->last == siteId) book->last.clear();
  // Written before the password is removed: if this fails, the server is still listed and can
  // still sign in.
  if (auto e = writeSites(dataFolder, book->sites, book->last, book->localBookmarks))
    return withStoreCause(siteStoreProblem(), *e);
  removedSite out{std::move(*book), std::nullopt};
  // Open connections to the server stay open; only the stored password goes.
  if (removed.remember && vault.remove(dataFolder, secretKey(dataFolder, removed)))
    out.notice = credentialCleanup();
  return out;
}

result<std::optional<site>> findSavedSite(const std::string& dataFolder, const std::string& siteId) {
  auto book = readSites(dataFolder);
  if (!book) return siteReadProblem(book.failure());
  auto it = findSite(book->sites, siteId);
  // An unknown id is a successful, empty result here, unlike in saveSite, setFavorite and
  // removeSite, which report SITE_NOT_FOUND.
  if (it == book->sites.end()) return std::optional<site>();
  return std::optional<site>(*it);
}

lastWritten setLastServer(const std::string& dataFolder, const std::string& last) {
  auto held = holdSites(dataFolder);
  // A lock that could not be taken is reported as readFailed too, so writeFailed means the book
  // was read but not replaced.
  if (!held) return {lastWrite::readFailed, held.failure()};
  auto book = readSites(dataFolder);
  if (!book) return {lastWrite::readFailed, book.failure()};
  if (book->last == last) return {lastWrite::unchanged, std::nullopt};
  if (auto e = writeSites(dataFolder, book->sites, last, book->localBookmarks)) return {lastWrite::writeFailed, e};
  return {lastWrite::written, std::nullopt};
}

// Finds the password only if `s` carries the id and account identity it was saved with; an edited
// profile with another signature leads to a different key.
fallible<std::string> rememberedPassword(const std::string& dataFolder, const secretVault& vault,
                                         const site& s) {
  return vault.load(dataFolder, secretKey(dataFolder, s));
}

}  // namespace corvidel
