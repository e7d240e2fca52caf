/*
 * Runs a table of saves and deletions of saved servers through the app's own actions and compares
 * the answer, the book sites.json and the keyring with what the row expects. Before each row the
 * book, the keyring and the connection "tab" are cleared, and two servers are saved again, one
 * remembering "pw-old" and one not. The row then picks a target, edits it, may place a signed-in
 * connection under "tab", and sends one action. The expected keyring is built whole from the row,
 * so a leftover item fails as surely as a missing one.
 */
#include "remember_cases.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "action_calls.hpp"
#include "api/actions/servers.hpp"
#include "api/app.hpp"
#include "servers/connections.hpp"
#include "system/keychain.hpp"
#include "core/profile.hpp"
#include "servers/sites.hpp"
#include "test_support.hpp"

namespace corvidel::testing {

namespace {

site server(std::string name, std::string host) {
  site s;
  s.name = std::move(name);
  s.profile = sftpAccount(std::move(host), "u");
  return s;
}

// The request names the connection "tab", so with an empty password the action can still use the
// one held there, as "new server, held by the tab" expects.
response save(app& a, const site& s, const std::string& password) {
  request r;
  r.action = "save-site";
  r.site = s;
  r.password = password;
  r.connectionId = "tab";
  return storeSite(a, context(), r);
}

struct row {
  const char* what;
  bool onRemembering;   // acts on the remembering server, else on the other one
  void (*edit)(site&);  // with none and not onRemembering: a new server
  const char* typed;
  const char* held;     // the password of "tab", signed in to the new account; "" for none
  bool remove;          // delete-site instead of save-site
  const char* code;     // the expected problem, "" for success
  const char* newItem;  // the new account's password afterwards, "" for none
  bool oldItem;         // the old account's item still holds "pw-old"
};

// A non-null edit that changes nothing: with onRemembering false it selects the existing plain
// server, where nullptr would make a new one.
void noEdit(site&) {}

// The book holds one server remembering "pw-old" and one that does not.
const row rows[] = {
    {"new server, typed", false, nullptr, "pw-typed", "", false, "", "pw-typed", true},
    {"new server, held by the tab", false, nullptr, "", "pw-held", false, "", "pw-held", true},
    {"new server, no password", false, nullptr, "", "", false, "PASSWORD_REQUIRED", "", true},
    {"existing, ticked, renamed, nothing typed", true, [](site& s) { s.name = "renamed"; }, "", "",
     false, "", "pw-old", true},
    {"existing, ticked, the tab holds another password", true, noEdit, "", "pw-held", false, "",
     "pw-old", true},
    {"existing, ticked, new password typed", true, noEdit, "pw-new", "", false, "", "pw-new", false},
    {"existing, ticked, password with a line feed", true, noEdit, "pw-a\nb", "", false,
     "CREDENTIAL_STORE", "pw-old", true},
    {"existing, ticked, start folder changed", true, [](site& s) { s.startPath = "/srv"; }, "", "",
     false, "", "pw-old", true},
    {"other server ticked, typed", false, [](site& s) { s.remember = true; }, "pw-typed", "", false,
     "", "pw-typed", true},
    {"other server ticked, nothing typed", false, [](site& s) { s.remember = true; }, "", "",
     false, "PASSWORD_REQUIRED", "", true},
    {"existing, unticked", true, [](site& s) { s.remember = false; }, "", "", false, "", "",
     false},
    {"existing, unticked, a password typed", true, [](site& s) { s.remember = false; }, "pw-typed",
     "", false, "", "", false},
    {"profile changed, typed", true, [](site& s) { s.profile.host = "moved.example"; }, "pw-moved",
     "", false, "", "pw-moved", false},
    {"profile changed, held by the tab", true, [](site& s) { s.profile.user = "v"; }, "", "pw-held",
     false, "", "pw-held", false},
    {"profile changed, nothing typed", true, [](site& s) { s.profile.port = 2200; }, "", "", false,
     "PASSWORD_REQUIRED", "", true},
    {"deleted", true, nullptr, "", "", true, "", "", false},
    {"the other one deleted", false, noEdit, "", "", true, "", "", true},
};

}  // namespace

void checkRememberCases(app& a, const keyringItems& items) {
  const std::string bookPath = a.data + "/sites.json";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove(bookPath);
    // items() returns its map by value, so removing from the vault does not disturb the loop.
    for (const auto& [account, value] : items()) (void)a.vault.remove(a.data, account);
    a.conns.store("tab", nullptr);

    site remembering = server("remembering", "h.example");
    remembering.remember = true;
    auto first = save(a, remembering, "pw-old");
    // ASSERT leaves the whole function, so later rows do not run once a starting state could not
    // be made.
    ASSERT_FALSE(first.error) << first.error->code;
    remembering = *first.saved;
    auto second = save(a, server("plain", "plain.example"), "");
    ASSERT_FALSE(second.error) << second.error->code;
    const site plain = *second.saved;
    const std::string oldKey = secretKey(a.data, remembering);
    ASSERT_EQ(items(), (std::map<std::string, std::string>{{oldKey, "pw-old"}}));

    site target;
    if (r.onRemembering) {
      target = remembering;
    } else if (r.edit) {
      target = plain;
    } else {
      target = server("new", "new.example");
      target.remember = true;
    }
    if (r.edit) r.edit(target);
    if (*r.held) {
      auto entry = std::make_shared<remoteConn>();
      // Made after the edit, so the connection belongs to the edited account: user "v" in "profile
      // changed, held by the tab".
      entry->profile = checked(target.profile).value;
      entry->password = r.held;
      a.conns.store("tab", entry);
    }
    // Taken after both setup saves, so a refused action must leave the file byte for byte as it
    // was.
    const std::string bookBefore = readFile(bookPath);
    response out = r.remove ? call(forgetSite, a, siteRequest(target.id)) : save(a, target, r.typed);
    EXPECT_EQ(out.error ? out.error->code : "", r.code);
    if (out.error) {
      EXPECT_EQ(readFile(bookPath), bookBefore);
    }
    EXPECT_FALSE(out.notice);
    // Passwords must not appear in the book. Empty ones are skipped because find("") matches at 0
    // and would fail the check.
    for (const char* secret : {"pw-old", r.typed, r.held})
      if (*secret) {
        EXPECT_EQ(readFile(bookPath).find(secret), std::string::npos) << secret;
      }

    std::map<std::string, std::string> want;
    if (r.oldItem) want[oldKey] = "pw-old";
    // Written after oldItem: if the edit leaves the key unchanged, both fall on one item and
    // newItem decides its value. Without a saved site in the answer, the key comes from the
    // target.
    if (*r.newItem) want[secretKey(a.data, out.saved.value_or(target))] = r.newItem;
    EXPECT_EQ(items(), want);
  }
  a.conns.store("tab", nullptr);
}

}  // namespace corvidel::testing
