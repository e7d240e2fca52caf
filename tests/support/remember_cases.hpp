// What each save or removal of a saved server leaves in the keyring, as one
// table run against the in-memory vault (label unit) and against a real
// Secret Service (label keyring).
#pragma once

#include <functional>
#include <map>
#include <string>

namespace corvidel {
struct app;
}

namespace corvidel::testing {

// The items of the keyring under test, account to password.
using keyringItems = std::function<std::map<std::string, std::string>()>;

// Runs every row on a fresh book in the data folder of `a` (whose saved-server
// actions are started) with an empty keyring, and checks the answer, the
// book and then the keyring. The connection "tab" is used and removed.
void checkRememberCases(app& a, const keyringItems& items);

}  // namespace corvidel::testing
