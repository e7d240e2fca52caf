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
std::optional<error> keychainStatus(int status);
// The status of an error made by keychainStatus; 0 for any other error.
int keychainStatusOf(const error& e);

// The keyring operations. The data folder is not used by the keyring; it is
// there for the in-memory vaults of tests.
std::optional<error> vaultSet(const std::string& dataFolder, const std::string& account,
                              std::string_view secret);
fallible<std::string> vaultGet(const std::string& dataFolder, const std::string& account);
// An account with no item counts as deleted.
std::optional<error> vaultDelete(const std::string& dataFolder, const std::string& account);

// What the saved-server code calls; bound to the keyring, rebound by tests.
using storeSecretFn =
    std::function<std::optional<error>(const std::string&, const std::string&, std::string_view)>;
using loadSecretFn = std::function<fallible<std::string>(const std::string&, const std::string&)>;
using removeSecretFn = std::function<std::optional<error>(const std::string&, const std::string&)>;
extern storeSecretFn storeSecret;
extern loadSecretFn loadSecret;
extern removeSecretFn removeSecret;

// How long one keyring call may take before it is cancelled; tests shorten it.
void setKeychainCallLimit(std::chrono::milliseconds limit);

// Overwrites a buffer that held a secret, in a way the compiler keeps.
void wipeSecret(std::string& s);

}  // namespace corvidel
