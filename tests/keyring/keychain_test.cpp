// The keyring layer against a real Secret Service: gnome-keyring in a
// private session bus with a keyring made and unlocked for the run, in a
// home folder of its own. The program starts that session itself: run
// plainly, it re-executes itself under dbus-run-session.
#include "system/keychain.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>

#include "action_calls.hpp"
#include "api/actions/servers.hpp"
#include "api/app.hpp"
#include "system/child_process.hpp"
#include "servers/connections.hpp"
#include "private_session.hpp"
#include "remember_cases.hpp"
#include "servers/sites.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

using namespace std::chrono_literals;

// Environment variable that tells main which role this process has: unset for the outer start, "1"
// inside the private bus, or the name of a probe mode.
constexpr const char* sessionMarker = "CORVIDEL_KEYRING_SESSION";
constexpr const char* keyringPassword = "corvidel-test-keyring";
constexpr auto sessionLimit = 300s;  // the whole run inside the private bus
// How long the `--unlock` command may take to return, not how long the daemon may live.
constexpr auto daemonStartLimit = 20s;

// readlink writes no terminating zero, so the string is built from the returned length. A failure
// gives an empty path.
std::string selfPath() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// 0 stands for success, so one EXPECT_EQ can compare an outcome with a status.
int statusOf(const std::optional<error>& e) { return e ? keychainStatusOf(*e) : 0; }

// Describes the vault's items to libsecret directly: the service as schema name and one string
// attribute, "account". With it the tests can count, list or plant items without going through the
// vault functions. The schema keeps only a pointer to the name, so both are static and the name is
// made first.
const SecretSchema* sameSchema() {
  static const std::string name(keychainService);
  static const SecretSchema s = {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The value mixes two-byte UTF-8 characters with quotes, so any conversion or quoting on the way
// to the keyring and back would show.
TEST(Keyring, StoreReplacesAndLoadReadsTheBytes) {
  const std::string password = "p\xc3\xa6ssw\xc3\xb8rd \"quoted\"";
  EXPECT_FALSE(vaultSet("/data", "account-one", password));
  auto got = vaultGet("/data", "account-one");
  ASSERT_TRUE(got) << got.failure().message();
  EXPECT_EQ(*got, password);

  EXPECT_FALSE(vaultSet("/data", "account-one", "replaced"));
  // Exactly the longest accepted value; one byte more is refused in
  // ValuesOfTheWrongLengthAreRefused.
  EXPECT_FALSE(vaultSet("/data", "account-two", std::string(maxSecretBytes, 'x')));
  got = vaultGet("/data", "account-one");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "replaced");
  got = vaultGet("/other-data", "account-two");  // the data folder is not part of the item
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), maxSecretBytes);

  // Replacing kept one item per account.
  GError* e = nullptr;
  // SECRET_SEARCH_ALL matters here: without it libsecret returns just the first match, and the
  // count would be 1 even if the second store had added a duplicate.
  GList* items = secret_password_search_sync(sameSchema(), SECRET_SEARCH_ALL, nullptr, &e,
                                             "account", "account-one", nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(g_list_length(items), 1u);
  g_list_free_full(items, g_object_unref);
}

// The read of a scheduled run: an open item is read, a locked one is
// refused at once, and the keyring stays locked (nothing asked to unlock it).
TEST(Keyring, PeekReadsAnOpenItemAndNeverUnlocksALockedOne) {
  ASSERT_FALSE(vaultSet("/data", "peek-account", "peeked"));
  auto open = vaultPeek("/data", "peek-account");
  ASSERT_TRUE(open) << open.failure().message();
  EXPECT_EQ(*open, "peeked");
  auto none = vaultPeek("/data", "no-such-account");
  ASSERT_FALSE(none);
  EXPECT_EQ(keychainStatusOf(none.failure()), keychainNotFound);

  GError* e = nullptr;
  // Without the LOAD_COLLECTIONS flag the service object has no list of collections to hand out,
  // and the next call would return null.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &e);
  ASSERT_TRUE(service) << (e ? e->message : "");
  GList* collections = secret_service_get_collections(service);
  ASSERT_TRUE(collections);
  // The call returns how many collections it locked, so at least one must have been locked for the
  // rest to prove anything.
  ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, nullptr, &e), 1) << (e ? e->message : "");

  const auto started = std::chrono::steady_clock::now();
  // The limit is 10 s and the answer must come within 5 s, so a peek that waited out its limit
  // cannot pass for an immediate refusal.
  auto locked = vaultPeek("/data", "peek-account", 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "no prompt was waited for";
  ASSERT_FALSE(locked);
  EXPECT_EQ(keychainStatusOf(locked.failure()), keychainRefused);
  bool stillLocked = true;
  // Collections are told apart by their D-Bus object path; the ones with "login" in it are looked
  // at.
  for (GList* c = collections; c; c = c->next)
    if (std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(c->data))).find("login") != std::string::npos)
      stillLocked = stillLocked && secret_collection_get_locked(SECRET_COLLECTION(c->data));
  EXPECT_TRUE(stillLocked);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
}

// The first lookup pins the message text that callers see, the last one the status read back out
// of the failure.
TEST(Keyring, MissingAndDeletedAccounts) {
  auto missing = vaultGet("/data", "never-stored");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.failure().message(), "Keychain status -25300");

  ASSERT_FALSE(vaultSet("/data", "to-delete", "secret"));
  EXPECT_FALSE(vaultDelete("/data", "to-delete"));
  EXPECT_FALSE(vaultDelete("/data", "to-delete"));  // a second delete is no failure
  auto gone = vaultGet("/data", "to-delete");
  ASSERT_FALSE(gone);
  EXPECT_EQ(keychainStatusOf(gone.failure()), keychainNotFound);
}

TEST(Keyring, ValuesOfTheWrongLengthAreRefused) {
  // Stored by another program under the same service and account.
  const std::string huge(5000, 'z');
  // vaultSet refuses a value above maxSecretBytes, so the 5000 bytes are stored through libsecret
  // itself. That leaves vaultGet to meet an item it could not have written.
  SecretValue* value = secret_value_new(huge.data(), static_cast<gssize>(huge.size()), "text/plain");
  GError* e = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(sameSchema(), SECRET_COLLECTION_DEFAULT, "other",
                                                value, nullptr, &e, "account", "too-long", nullptr));
  secret_value_unref(value);
  auto got = vaultGet("/data", "too-long");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.failure().message(), "Keychain status -50");

  // Three refusals before storing: one byte over the limit, an empty value, and an account whose
  // byte 0xff can occur in no UTF-8 text.
  EXPECT_EQ(statusOf(vaultSet("/data", "a", std::string(maxSecretBytes + 1, 'x'))), keychainBadParam);
  EXPECT_EQ(statusOf(vaultSet("/data", "a", "")), keychainBadParam);
  EXPECT_EQ(statusOf(vaultSet("/data", "bad\xff", "x")), keychainBadParam);
}

// A remembering server saved through the book's action, on a fresh data folder.
response saveRemembering(app& a, const std::string& password) {
  // Shared by the tests and the save probes, so both go through storeSite and differ only in the
  // vault and the bus behind it.
  request r;
  r.action = "save-site";
  site s;
  s.name = "kept";
  s.profile = testing::sftpAccount("h.example", "u");
  s.remember = true;
  r.site = s;
  r.password = password;
  return storeSite(a, context(), r);
}

// Follows one password through its life: saved by the action, found in the keyring, absent from
// sites.json, resolved for a connection, and gone from the keyring once the server is forgotten.
TEST(Keyring, SavedServerPasswordsLiveInTheKeyringOnly) {
  testing::tempFolder data;
  app a(data.path());
  const std::string password = "kept-in-the-keyring";
  auto out = saveRemembering(a, password);
  ASSERT_FALSE(out.error) << out.error->code;
  const site saved = *out.saved;
  // The key is derived from the site the response returned, not from the one that was sent.
  auto stored = vaultGet(a.data, secretKey(a.data, saved));
  ASSERT_TRUE(stored) << stored.failure().message();
  EXPECT_EQ(*stored, password);
  EXPECT_EQ(testing::readFile(data / "sites.json").find(password), std::string::npos);
  auto secret = connectionSecret(a.servers(), "tab", "", saved, saved.profile);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, password);

  ASSERT_FALSE(testing::call(forgetSite, a, testing::siteRequest(saved.id)).error);
  auto gone = vaultGet(a.data, secretKey(a.data, saved));
  ASSERT_FALSE(gone);
  EXPECT_EQ(keychainStatusOf(gone.failure()), keychainNotFound);
  // With the item gone, the same lookup that succeeded above must fail with a code instead of
  // yielding an empty password.
  EXPECT_EQ(connectionSecret(a.servers(), "tab", "", saved, saved.profile).failure().code, "CREDENTIAL_STORE");
}

// Every item of the service, account to password, as the keyring holds them.
std::map<std::string, std::string> keyringItems() {
  std::map<std::string, std::string> out;
  GError* e = nullptr;
  // No attribute stands before the closing null, so the search matches on the schema alone and
  // finds the items of all accounts.
  GList* items = secret_password_search_sync(
      sameSchema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &e, nullptr);
  if (e) {
    // A gtest ASSERT needs a function returning void. Here the failure is recorded and an empty
    // map returned, so the test fails but goes on.
    ADD_FAILURE() << e->message;
    g_error_free(e);
    return out;
  }
  for (GList* at = items; at; at = at->next) {
    auto* item = static_cast<SecretRetrievable*>(at->data);
    GHashTable* attributes = secret_retrievable_get_attributes(item);
    const char* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"));
    // Returns a reference of our own, released below, or null when the secret cannot be read; such
    // an account is still listed, with an empty password.
    SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, nullptr);
    gsize n = 0;
    const gchar* bytes = value ? secret_value_get(value, &n) : nullptr;
    if (account) out[account] = bytes ? std::string(bytes, n) : std::string();
    if (value) secret_value_unref(value);
    g_hash_table_unref(attributes);
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

TEST(Keyring, RememberCases) {
  testing::tempFolder data;
  app a(data.path());
  // The shared cases get the function, not a map, so they can read the keyring afresh after a
  // step.
  testing::checkRememberCases(a, keyringItems);
}

// Runs this program in one of its probe modes with the given bus address.
testing::runResult probe(const std::string& mode, const std::string& busAddress) {
  // A separate process is needed because GLib keeps one shared session bus connection per process.
  // The mode replaces the "1" in the marker, so the child's main goes to runProbe and starts no
  // tests.
  auto env = currentEnvironment();
  env = environmentWith(env, sessionMarker, mode);
  env = environmentWith(env, "DBUS_SESSION_BUS_ADDRESS", busAddress);
  env = environmentWithout(env, "DISPLAY");
  return testing::runProgram({selfPath()}, env, {}, 60s);
}

TEST(Keyring, NoBusFailsAtOnce) {
  testing::tempFolder t;
  auto r = probe("probe", "unix:path=" + (t / "no-bus"));
  // The child exits with 0 even when the lookup fails: the keychain status it prints is the
  // result.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-25291\n") << r.err;
}

TEST(Keyring, NoBusRefusesToRememberAndWritesNothing) {
  testing::tempFolder t;
  auto r = probe("save", "unix:path=" + (t / "no-bus"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "CREDENTIAL_STORE nothing written\n") << r.err;
}

TEST(Keyring, SilentServiceIsCancelledAfterTheCallLimit) {
  // A bus of its own where the Secret Service name is held by a process that
  // never answers.
  spawnOptions o;
  o.pipeStdout = true;
  // The daemon stays in the foreground as our direct child, so kill and wait below reach it, and
  // it prints its address to the pipe.
  auto bus = childProcess::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, o);
  ASSERT_TRUE(bus) << bus.failure().message();
  std::string address;
  // Read byte by byte up to the line break: the daemon keeps its end of the pipe open, so reading
  // to the end of input would block.
  char c;
  while (::read(bus->out().get(), &c, 1) == 1 && c != '\n') address += c;
  ASSERT_FALSE(address.empty());
  auto r = probe("silent", address);
  // Runs after the first probe has exited. The bus frees a name when its owner disconnects, so
  // this child can take it in turn.
  auto saving = probe("silent-save", address);
  bus->kill(SIGTERM);
  (void)bus->wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-25308\n") << r.err;
  EXPECT_EQ(saving.status, 0) << saving.err;
  EXPECT_EQ(saving.out, "CREDENTIAL_STORE nothing written\n") << saving.err;
}

// --- Probe modes, run in a child with a chosen bus ---------------------------

GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // Only incoming method calls are dropped. Outgoing ones must leave for a call to be tried at
  // all, and replies must arrive or the RequestName call below would hang too. The filter owns the
  // message it is given, hence the unref before returning null.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;  // never answered
  }
  return message;
}

// The child's side of probe(): prints one line for the parent to compare. The silent modes first
// become the Secret Service that never answers, then call it from the same process; GDBus runs
// filters on its own thread, so calls are dropped while this one waits.
int runProbe(const std::string& mode) {
  std::chrono::milliseconds callLimit = keychainCallLimit;
  if (mode == "silent" || mode == "silent-save") {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) {
      std::cerr << "no bus: " << e->message << "\n";
      return 1;
    }
    // Installed before the name is requested; otherwise GDBus could answer an early call with an
    // error, and the service would not be silent.
    g_dbus_connection_add_filter(bus, dropCalls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &e);
    if (!reply) {
      std::cerr << "name not taken: " << e->message << "\n";
      return 1;
    }
    g_variant_unref(reply);
    // Far below the 60 s that probe() allows, so a call that is cancelled properly ends well
    // before the child is stopped.
    callLimit = 300ms;
  }
  if (mode == "save" || mode == "silent-save") {
    // A save that cannot reach the keyring keeps nothing, in the keyring or
    // in a file.
    testing::tempFolder data;
    app a(data.path());
    // Replaced before the save, so that storing the password uses this mode's call limit.
    a.vault = keyringVault(callLimit);
    auto out = saveRemembering(a, "never-in-a-file");
    std::cout << (out.error ? out.error->code : "saved")
              << (::access((data / "sites.json").c_str(), F_OK) == 0 ? " written" : " nothing written")
              << "\n";
    return 0;
  }
  auto got = vaultGet("/data", "probe", callLimit);
  std::cout << (got ? 0 : keychainStatusOf(got.failure())) << "\n";
  return 0;
}

// --- The private session -------------------------------------------------------

// Outside the bus: a fresh home, then this program again under dbus-run-session.
int runInPrivateSession(int argc, char** argv) {
  testing::tempFolder root;
  const std::string home = root / "home", run = root / "run";
  auto env = currentEnvironment();
  // Removed so that nothing in the run finds the user's own desktop or session bus.
  for (auto name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
    env = environmentWithout(env, name);
  env = environmentWith(env, "HOME", home);
  env = environmentWith(env, "XDG_DATA_HOME", home + "/.local/share");
  env = environmentWith(env, "XDG_CONFIG_HOME", home + "/.config");
  env = environmentWith(env, "XDG_CACHE_HOME", home + "/.cache");
  env = environmentWith(env, "XDG_RUNTIME_DIR", run);
  // Any value that is neither empty nor a probe mode makes the restarted main go on to the tests.
  // Without it the program would start itself again and again.
  env = environmentWith(env, sessionMarker, "1");
  // Parents come before their children because mkdir makes one level at a time. Mode 0700 suits
  // XDG_RUNTIME_DIR, which must be open to its owner alone.
  for (const auto& folder : {home, home + "/.local", home + "/.local/share", home + "/.config",
                             home + "/.cache", run})
    ::mkdir(folder.c_str(), 0700);

  if (findProgram("dbus-run-session").empty() || findProgram("gnome-keyring-daemon").empty()) {
    std::cerr << "the keyring tests need dbus-run-session and gnome-keyring-daemon "
                 "(scripts/setup installs them)\n";
    return 1;
  }
  std::vector<std::string> args = {selfPath()};
  // Passed on so that options such as a test filter apply to the inner run.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return testing::runInPrivateBus(args, env, "HOME=" + home,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(sessionLimit));
}

// Inside the bus: unlock a new login keyring and prove it with one item.
bool startKeyring() {
  spawnOptions o;
  o.pipeStdin = true;
  auto daemon = childProcess::spawn({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, o);
  if (!daemon) {
    std::cerr << daemon.failure().message() << "\n";
    return false;
  }
  [[maybe_unused]] auto n = ::write(daemon->in().get(), keyringPassword, std::strlen(keyringPassword));
  // Closing the pipe marks the end of the password. The daemon reads until then, so with the pipe
  // open the wait below would run to its limit.
  daemon->in().reset();
  if (!daemon->waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(daemonStartLimit))) {
    daemon->kill(SIGKILL);
    std::cerr << "gnome-keyring-daemon --unlock did not return\n";
    return false;
  }
  // --unlock succeeds even when it failed: one item written and read proves it.
  auto stored = vaultSet("/data", "keyring-check", "ok");
  auto read = vaultGet("/data", "keyring-check");
  // `stored` holds an error when the write failed, so it is tested the opposite way round from
  // `read`, which holds a value on success.
  if (stored || !read || *read != "ok") {
    std::cerr << "the test keyring is not usable: "
              << (stored ? stored->message() : read ? "wrong value" : read.failure().message()) << "\n";
    return false;
  }
  (void)vaultDelete("/data", "keyring-check");
  return true;
}

bool listingOnly(int argc, char** argv) {
  // Compares the 18 characters of the option's name, so a form with a value after it, such as
  // "--gtest_list_tests=1", matches too.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  return false;
}

}  // namespace
}  // namespace corvidel

// One program in three roles, told apart by the marker. Probe modes come first, as they must run
// on the bus they were given. A start without a marker hands over to the private session and
// returns its status; the start inside that session unlocks the keyring and runs the tests.
int main(int argc, char** argv) {
  using namespace corvidel;
  const char* marker = std::getenv(sessionMarker);
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  std::string mode = marker ? marker : "";
  if (mode == "probe" || mode == "silent" || mode == "save" || mode == "silent-save") return runProbe(mode);
  // Listing runs no test, so it needs neither bus nor keyring and works where those programs are
  // not installed.
  if (!listingOnly(argc, argv)) {
    if (mode.empty()) return runInPrivateSession(argc, argv);
    if (!startKeyring()) return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
