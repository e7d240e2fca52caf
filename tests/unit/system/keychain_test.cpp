/*
 * Turns status numbers into errors and back, then takes a vault kept in memory through store, load
 * and remove. Errors carry the status in their text, so callers can tell "not found" from
 * "refused" by number.
 */
#include "system/keychain.hpp"

#include <gtest/gtest.h>

#include "memory_vault.hpp"

namespace corvidel {
namespace {

TEST(Keychain, StatusTexts) {
  EXPECT_FALSE(keychainStatus(0));
  for (int status : {-25300, -50, 1}) {
    auto e = keychainStatus(status);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "Keychain status " + std::to_string(status));
    EXPECT_EQ(keychainStatusOf(*e), status);
    // The number is still found after wrapping has added text of its own.
    EXPECT_EQ(keychainStatusOf(error::wrap("load password", *e)), status);
  }
  // Trailing characters spoil the whole number: this gives 0, the answer for no status, and not
  // -5.
  EXPECT_EQ(keychainStatusOf(error::text("Keychain status -5x")), 0);
  EXPECT_EQ(keychainStatusOf(error::system(ENOENT)), 0);
}

TEST(Keychain, MemoryVaultStandsInForTheKeyring) {
  testing::memoryVault memory;
  secretVault vault = memory.vault();
  EXPECT_FALSE(vault.store("/data", "account", "one"));
  EXPECT_FALSE(vault.store("/data", "account", "two"));  // replaces
  auto got = vault.load("/data", "account");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "two");
  // Entries are keyed by both arguments, so the same account under another path is not found.
  auto other = vault.load("/other-data", "account");
  ASSERT_FALSE(other);
  EXPECT_EQ(keychainStatusOf(other.failure()), keychainNotFound);
  EXPECT_FALSE(vault.remove("/data", "account"));
  EXPECT_FALSE(vault.remove("/data", "account"));  // twice: still fine
  memory.failWith(keychainRefused);
  auto refused = vault.store("/data", "account", "x");
  ASSERT_TRUE(refused);
  EXPECT_EQ(keychainStatusOf(*refused), keychainRefused);

  // The keyring's own vault refuses a bad parameter before any keyring is asked.
  auto bad = keyringVault().store("/data", "account", "");
  ASSERT_TRUE(bad);
  EXPECT_EQ(keychainStatusOf(*bad), keychainBadParam);
}

}  // namespace
}  // namespace corvidel
