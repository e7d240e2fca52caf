// An in-memory stand-in for the keyring, bound through storeSecret,
// loadSecret and removeSecret for as long as it lives, with the keyring's
// statuses (-25300 for a missing item).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "system/keychain.hpp"

namespace corvidel::testing {

class memory_vault {
 public:
  memory_vault();
  ~memory_vault();  // binds the real keyring functions again
  memory_vault(const memory_vault&) = delete;
  memory_vault& operator=(const memory_vault&) = delete;

  // Items by data folder and account.
  std::map<std::pair<std::string, std::string>, std::string> items() const;
  // Makes every later call fail with this Keychain status (0: work again).
  void failWith(int status);

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  int failure_ = 0;
  storeSecretFn savedStore_;
  loadSecretFn savedLoad_;
  removeSecretFn savedRemove_;
};

}  // namespace corvidel::testing
