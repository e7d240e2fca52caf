/*
 * Keeps passwords in the user's keyring through libsecret's blocking calls and turns each outcome
 * into a numeric status. A vault function first checks the account, then starts a callWatch whose
 * timer can cancel the call, and finally hands the GError to statusOf, which frees it.
 * keychainStatus makes an error of the number, or nothing for 0. keyringVault binds the four
 * functions and one time limit into a secretVault, and unpromptedVault puts the peek in place of
 * the load.
 */
#include "system/keychain.hpp"

#include <libsecret/secret.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/names.hpp"

namespace corvidel {

namespace {

constexpr std::string_view statusPrefix = "Keychain status ";
constexpr const char* secretContentType = "application/octet-stream";

// Both statics are built on the first call and last for the whole program, so the returned pointer
// stays valid. The schema borrows the characters of `name`, which therefore has to be built first.
const SecretSchema* schema() {
  static const std::string name(keychainService);
  static const SecretSchema s = {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Cancels the keyring call it guards once the call limit passes; a Secret
// Service that never answers (or a prompt nobody sees) then fails the call.
class callWatch {
 public:
  explicit callWatch(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    try {
      watcher_ = std::jthread([this, limit](std::stop_token stop) {
        std::unique_lock lock(mu_);
        // The predicate is always false, so the wait ends only at the limit or on a stop request,
        // and both return false. The stop check then tells a passed limit from a call that
        // finished in time.
        if (!cv_.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested())
          g_cancellable_cancel(cancellable_);
      });
    } catch (const std::system_error&) {
      // A call nobody could stop must not start: it fails as refused.
      g_cancellable_cancel(cancellable_);
    }
  }
  // The thread uses cancellable_, so it has to be joined before the reference is dropped. The stop
  // request wakes it at once, so a call that ends early does not wait out its limit. No thread is
  // joinable when starting one failed.
  ~callWatch() {
    if (watcher_.joinable()) {
      watcher_.request_stop();
      watcher_.join();
    }
    g_object_unref(cancellable_);
  }
  callWatch(const callWatch&) = delete;
  callWatch& operator=(const callWatch&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  // An owned reference, released by the destructor; cancellable() only lends it.
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread watcher_;
};

// Account texts travel as D-Bus strings: valid UTF-8 without NUL.
bool usableAccount(const std::string& account) {
  return !account.empty() && validUTF8(account) && account.find('\0') == std::string::npos;
}

// The Secret Service reports failures as GLib errors; the layer above knows
// only the Keychain's statuses.
int statusOf(GError* e) {
  // No error means success, so callers can pass their GError on without testing it.
  if (!e) return 0;
  int status = keychainUnavailable;
  // Cancelled and locked both count as refused; every other error keeps the status
  // keychainUnavailable.
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
    status = keychainRefused;
  // Takes over the error: a caller must not read `e` after this call.
  g_error_free(e);
  return status;
}

}  // namespace

std::optional<error> keychainStatus(int status) {
  if (status == 0) return std::nullopt;
  // For -25300 the text is "Keychain status -25300", and the number goes along so that
  // keychainStatusOf can read it back.
  return error::of(error::kind::keychain, std::string(statusPrefix) + std::to_string(status), status);
}

int keychainStatusOf(const error& e) {
  const error* status = e.find(error::kind::keychain);
  return status ? status->number() : 0;
}

std::optional<error> vaultSet(const std::string&, const std::string& account,
                              std::string_view secret, std::chrono::milliseconds limit) {
  // Refused before any thread or keyring call starts. A secret of 4096 bytes passes, one of 4097
  // does not.
  if (!usableAccount(account) || secret.empty() || secret.size() > maxSecretBytes)
    return keychainStatus(keychainBadParam);
  // The value copies the bytes into the library's own memory, which it wipes
  // when the value is freed.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                        secretContentType);
  const std::string label = "Corvidel saved password";
  // Declared before the call so that the limit runs while it blocks; its destructor ends the timer
  // on return.
  callWatch watch(limit);
  GError* e = nullptr;
  gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, watch.cancellable(), &e,
      "account", account.c_str(), nullptr);
  // Drops this function's reference whether or not the store succeeded.
  secret_value_unref(value);
  if (!stored && !e) return keychainStatus(keychainRefused);  // a prompt was dismissed
  return keychainStatus(statusOf(e));
}

fallible<std::string> vaultGet(const std::string&, const std::string& account,
                               std::chrono::milliseconds limit) {
  // keychainStatus is empty only for 0, so the result for a nonzero constant can be dereferenced.
  // The same holds for the other returns of this kind.
  if (!usableAccount(account)) return *keychainStatus(keychainBadParam);
  callWatch watch(limit);
  GError* e = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), watch.cancellable(), &e,
                                                          "account", account.c_str(), nullptr);
  if (e) return *keychainStatus(statusOf(e));
  // A null value without an error is how the lookup says that nothing matched.
  if (!value) return *keychainStatus(keychainNotFound);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bounds of vaultSet applied to what the keyring returned, so an empty or overlong item is
  // reported instead of passed on.
  if (length == 0 || length > maxSecretBytes) {
    secret_value_unref(value);
    return *keychainStatus(keychainBadParam);
  }
  // `bytes` points into `value`, so the copy comes before the unref. The explicit length keeps NUL
  // bytes inside the secret.
  std::string secret(bytes, length);
  secret_value_unref(value);
  return secret;
}

std::optional<error> vaultDelete(const std::string&, const std::string& account,
                                 std::chrono::milliseconds limit) {
  if (!usableAccount(account)) return keychainStatus(keychainBadParam);
  callWatch watch(limit);
  GError* e = nullptr;
  // FALSE without an error means nothing was stored: deleted all the same.
  secret_password_clear_sync(schema(), watch.cancellable(), &e, "account", account.c_str(),
                             nullptr);
  // Only `e` decides: when it is null, statusOf gives 0 and the result is empty, which means
  // success.
  return keychainStatus(statusOf(e));
}

fallible<std::string> vaultPeek(const std::string&, const std::string& account, std::chrono::milliseconds limit) {
  if (!usableAccount(account)) return *keychainStatus(keychainBadParam);
  callWatch watch(limit);
  GError* e = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, watch.cancellable(), &e);
  if (!service) return *keychainStatus(e ? statusOf(e) : keychainUnavailable);
  // The table has no free functions and borrows both strings, so `account` has to outlive the
  // search and destroying the table leaves it alone.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  // Without SECRET_SEARCH_UNLOCK a locked item is found but not opened.
  GList* items = secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_LOAD_SECRETS,
                                            watch.cancellable(), &e);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (e) return *keychainStatus(statusOf(e));
  if (!items) return *keychainStatus(keychainNotFound);
  // Without SECRET_SEARCH_ALL the search returns only the first match, so the head of the list is
  // all there is to read.
  auto* item = static_cast<SecretItem*>(items->data);
  // secret_item_get_secret returns a reference of its own, so the value outlives the list freed
  // next. A locked item leaves it null, which is answered as refused.
  SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
  g_list_free_full(items, g_object_unref);
  if (!value) return *keychainStatus(keychainRefused);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  if (length == 0 || length > maxSecretBytes) {
    secret_value_unref(value);
    return *keychainStatus(keychainBadParam);
  }
  std::string secret(bytes, length);
  secret_value_unref(value);
  return secret;
}

secretVault unpromptedVault(const secretVault& v) {
  // Only `load` changes in the copy. A vault without a peek keeps its own load, and `v` is left as
  // it was.
  secretVault out = v;
  if (v.peek) out.load = v.peek;
  return out;
}

secretVault keyringVault(std::chrono::milliseconds limit) {
  secretVault v;
  // The limit is captured by value, here and below, so the functions stay usable after this call
  // returns.
  v.store = [limit](const std::string& data, const std::string& account, std::string_view secret) {
    return vaultSet(data, account, secret, limit);
  };
  v.load = [limit](const std::string& data, const std::string& account) {
    return vaultGet(data, account, limit);
  };
  v.remove = [limit](const std::string& data, const std::string& account) {
    return vaultDelete(data, account, limit);
  };
  v.peek = [limit](const std::string& data, const std::string& account) {
    return vaultPeek(data, account, limit);
  };
  return v;
}

}  // namespace corvidel
