// Saved server passwords in the user's keyring (the Secret Service: GNOME
// Keyring, KDE Wallet, KeePassXC), one item per account under one fixed
// service identifier. There is no clear-text fallback: without a keyring the
// calls fail.
//
// The statuses are those of the macOS Keychain, which the code above this
// layer knows: 0 success, -25300 no such item, -50 a bad parameter or a stored
// value of the wrong length, -25291 no keyring reachable, -25308 the keyring
// is locked, refused to ask, or did not answer in time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/problem.hpp"

namespace corvidel {

// The service identifier of every item; it never changes between versions,
// or saved passwords would no longer be found.
constexpr std::string_view keychainService = "io.corvidel.Corvidel";
// A stored password is 1 to 4096 bytes.
constexpr std::size_t maxSecretBytes = 4096;
// A locked keyring that shows a prompt nobody answers must not hold a request
// for ever.
constexpr std::chrono::seconds keychainCallLimit{20};

constexpr int keychainNotFound = -25300;   // errSecItemNotFound
constexpr int keychainBadParam = -50;      // errSecParam
constexpr int keychainUnavailable = -25291;  // errSecNotAvailable
constexpr int keychainRefused = -25308;      // errSecInteractionNotAllowed

// Nothing for 0, else the error "Keychain status %d".
[[nodiscard]] std::optional<error> keychainStatus(int status);
// The status of an error made by keychainStatus; 0 for any other error.
int keychainStatusOf(const error& e);

// The keyring operations, each cancelled after `limit`. The data folder is
// not used by the keyring; it is there for the in-memory vaults of tests.
[[nodiscard]] std::optional<error> vaultSet(const std::string& dataFolder, const std::string& account,
                                            std::string_view secret,
                                            std::chrono::milliseconds limit = keychainCallLimit);
fallible<std::string> vaultGet(const std::string& dataFolder, const std::string& account,
                               std::chrono::milliseconds limit = keychainCallLimit);
// The same read for a run nobody watches: it never unlocks the keyring and
// never shows a prompt. An item in a locked collection answers -25308.
fallible<std::string> vaultPeek(const std::string& dataFolder, const std::string& account,
                                std::chrono::milliseconds limit = keychainCallLimit);
// An account with no item counts as deleted.
[[nodiscard]] std::optional<error> vaultDelete(const std::string& dataFolder, const std::string& account,
                                               std::chrono::milliseconds limit = keychainCallLimit);

// Where saved passwords are kept: the keyring, or a stand-in of a test.
struct secretVault {
  std::function<std::optional<error>(const std::string& dataFolder, const std::string& account,
                                     std::string_view secret)>
      store;
  std::function<fallible<std::string>(const std::string& dataFolder, const std::string& account)> load;
  std::function<std::optional<error>(const std::string& dataFolder, const std::string& account)> remove;
  // A load that never unlocks or prompts; a vault without one never prompts anyway.
  std::function<fallible<std::string>(const std::string& dataFolder, const std::string& account)> peek;
};

// The vault as a scheduled run uses it: its loads never unlock or prompt.
secretVault unpromptedVault(const secretVault& v);

// The user's keyring, each call cancelled after `limit`.
secretVault keyringVault(std::chrono::milliseconds limit = keychainCallLimit);

}  // namespace corvidel
