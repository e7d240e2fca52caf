// Adding a key to authorized_keys on the test sshd through the engine's API:
// a key made by ssh-key-create, a password account connected in the first
// tab, and the account's SFTP home kept in the server's own folder, where
// each case sets the server's .ssh up. The sftp-server wrapper leaves
// extensions out or changes authorized_keys between the look and the
// publish, as the case's control words say. Afterwards the key signs in with
// no password.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/profile.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"

namespace corvidel {
namespace {

using testing::engineProcess;
using testing::errorCode;
using testing::sshdServer;
using testing::tempFolder;

constexpr std::size_t oneMiB = 1 << 20;

json profileJSON(const profile& p) { return json_fields::encodeValue(p); }

// Owned by the account, as if it had made it.
void ownedByUser(const std::string& path) {
  const passwd* pw = ::getpwnam(sshdServer::passwordUser);
  ASSERT_TRUE(pw);
  ASSERT_EQ(::lchown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> temporaries(const std::string& folder) {
  std::vector<std::string> found;
  if (!std::filesystem::is_directory(folder)) return found;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".authorized_keys.corvidel-")) found.push_back(e.path());
  return found;
}

TEST(keyInstall, addsTheKeyKeepingEveryLineAndRefusesWhatItCannotDoSafely) {
  if (!sshdServer::available()) CORVIDEL_PEER_MISSING("needs root and sshd");
  // The wrapper runs as the account: its control file must be readable.
  tempFolder control;
  ::chmod(control.path().c_str(), 0755);
  const std::string words = control / "words";
  testing::writeFile(words, "", 0644);
  testing::sshdOptions o;
  o.privateHomes = true;
  o.sftpCommand = "/usr/bin/python3 " CORVIDEL_SOURCE_DIR "/tests/peers/sftp_server_wrapper.py --control " + words;
  sshdServer server(o);
  ASSERT_TRUE(server.started());
  tempFolder home, data;
  engineProcess engine(data.path(), {}, environmentWith(currentEnvironment(), "HOME", home.path()));
  ASSERT_TRUE(engine.started());

  json made = engine.api({{"action", "ssh-key-create"}, {"name", "id_corv"}, {"comment", "corv@test"}});
  ASSERT_EQ(errorCode(made), "none") << made.dump();
  const json key = made["sshKeys"]["created"];
  const std::string line = key["public"];
  const std::string blob = line.substr(12, line.find(' ', 12) - 12);

  // The account signs in with its password once; the install's sessions
  // take the password the tab holds.
  const profile account = checked(testing::passwordProfile(server)).value;
  json first = engine.api({{"action", "connect"}, {"profile", profileJSON(account)}, {"password", sshdServer::password()}});
  ASSERT_EQ(errorCode(first), "VERIFY_HOST") << first.dump();
  json connected = engine.api({{"action", "connect"}, {"profile", profileJSON(account)},
                               {"password", sshdServer::password()}, {"fingerprint", first["keys"][0]["fingerprint"]}});
  ASSERT_EQ(errorCode(connected), "none") << connected.dump();
  const std::string userHome = server.home(sshdServer::passwordUser);
  ASSERT_EQ(connected["list"]["path"], userHome);
  const std::string ssh = userHome + "/.ssh";
  const std::string file = ssh + "/authorized_keys";
  const std::string elsewhere = userHome + "/elsewhere";

  const std::string big = std::string(oneMiB - 1, '#') + "\n";
  struct caseRow {
    std::string name;
    std::function<void()> setUp;  // the server's .ssh as the case finds it
    std::string words;            // control words of the wrapper
    std::string code;             // "none" for an answer with the list
    bool installed = false;
    std::string after = "";       // authorized_keys afterwards, when checked
    mode_t fileMode = 0;          // its mode afterwards, when checked
    mode_t folderMode = 0;        // the mode of .ssh afterwards, when checked
    std::string fingerprint = "";
  };
  auto folder = [&](mode_t mode) {
    ASSERT_EQ(::mkdir(ssh.c_str(), mode), 0);
    ::chmod(ssh.c_str(), mode);
    ownedByUser(ssh);
  };
  auto withFile = [&](std::string content, mode_t mode) {
    return [&, content, mode] {
      folder(0700);
      testing::writeFile(file, content, mode);
      ::chmod(file.c_str(), mode);
      ownedByUser(file);
    };
  };
  const std::string old = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7 old@host";
  const std::string changed = "# changed meanwhile\n";
  const std::vector<caseRow> rows{
      {"no .ssh", [] {}, "", "none", true, line + "\n", 0600, 0700},
      {"an empty file", withFile("", 0600), "", "none", true, line + "\n", 0600},
      {"no final line feed, its mode kept", withFile(old, 0640), "", "none", true, old + "\n" + line + "\n", 0640},
      {"behind options", withFile("no-pty,command=\"echo hi\" ssh-ed25519 " + blob + " other\n", 0600), "", "none",
       false, "no-pty,command=\"echo hi\" ssh-ed25519 " + blob + " other\n"},
      {"commented out", withFile("# ssh-ed25519 " + blob + "\n", 0600), "", "none", true,
       "# ssh-ed25519 " + blob + "\n" + line + "\n"},
      {".ssh a link",
       [&] {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
         ownedByUser(elsewhere);
         ASSERT_EQ(::symlink(elsewhere.c_str(), ssh.c_str()), 0);
         ownedByUser(ssh);
       },
       "", "AUTHORIZED_KEYS_UNSAFE"},
      {"authorized_keys a link",
       [&] {
         folder(0700);
         testing::writeFile(elsewhere, old + "\n", 0600);
         ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
       },
       "", "AUTHORIZED_KEYS_UNSAFE"},
      {"1 MiB exactly", withFile(big, 0600), "", "none", true, big + line + "\n"},
      {"1 MiB and a byte", withFile(big + "#", 0600), "", "AUTHORIZED_KEYS_UNSAFE", false, big + "#"},
      {"no posix-rename, an existing file", withFile(old + "\n", 0600), "drop posix-rename@openssh.com",
       "AUTHORIZED_KEYS_REPLACE", false, old + "\n"},
      {"no posix-rename, a new file", [&] { folder(0755); }, "drop posix-rename@openssh.com", "none", true,
       line + "\n", 0600, 0755},
      {"no hardlink, a new file", [&] { folder(0700); }, "drop hardlink@openssh.com", "none", true, line + "\n", 0600},
      {"changed meanwhile", withFile(old + "\n", 0600), "touch-authorized-keys", "AUTHORIZED_KEYS_CHANGED", false,
       old + "\n" + changed},
      {"made meanwhile", [&] { folder(0700); }, "touch-authorized-keys", "AUTHORIZED_KEYS_CHANGED", false, changed},
      {"made meanwhile, no hardlink", [&] { folder(0700); }, "touch-authorized-keys\ndrop hardlink@openssh.com",
       "AUTHORIZED_KEYS_CHANGED", false, changed},
      // A plain rename would have replaced what appeared; the link does not.
      {"made meanwhile, on a server whose rename replaces", [&] { folder(0700); },
       "touch-authorized-keys\nrename-replaces", "AUTHORIZED_KEYS_CHANGED", false, changed},
      {"a changed fingerprint", withFile(old + "\n", 0600), "", "SSH_KEY_NOT_FOUND", false, old + "\n", 0, 0,
       "SHA256:" + std::string(43, 'A')},
  };
  for (const caseRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(ssh);
    std::filesystem::remove_all(elsewhere);
    row.setUp();
    testing::writeFile(words, row.words + "\n", 0644);
    json answer = engine.api({{"action", "ssh-key-install"},
                              {"name", "id_corv"},
                              {"fingerprint", row.fingerprint.empty() ? key["fingerprint"] : json(row.fingerprint)},
                              {"profile", profileJSON(account)}});
    ASSERT_EQ(errorCode(answer), row.code) << answer.dump();
    if (row.code == "none") {
      EXPECT_EQ(answer["sshKeys"].value("installed", false), row.installed);
      EXPECT_EQ(answer["sshKeys"].value("alreadyPresent", false), !row.installed);
      EXPECT_EQ(answer["sshKeys"]["keys"].size(), 1u);
    } else {
      EXPECT_FALSE(answer.contains("sshKeys"));
    }
    if (!row.after.empty()) {
      EXPECT_EQ(testing::readFile(file), row.after);
    }
    if (row.fileMode) {
      EXPECT_EQ(modeOf(file), row.fileMode);
    }
    if (row.folderMode) {
      EXPECT_EQ(modeOf(ssh), row.folderMode);
    }
    // What a link pointed at is untouched.
    EXPECT_FALSE(exists(elsewhere + "/authorized_keys"));
    if (std::filesystem::is_regular_file(elsewhere)) {
      EXPECT_EQ(testing::readFile(elsewhere), old + "\n");
    }
    EXPECT_EQ(temporaries(ssh), std::vector<std::string>{});
  }

  // Refused before any session: another protocol, a key that is gone.
  profile ftp = account;
  ftp.protocol = "ftp";
  EXPECT_EQ(errorCode(engine.api({{"action", "ssh-key-install"}, {"name", "id_corv"},
                                  {"fingerprint", key["fingerprint"]}, {"profile", profileJSON(ftp)}})),
            "SSH_KEY_SFTP_ONLY");
  json gone = engine.api({{"action", "ssh-key-install"}, {"name", "id_none"}, {"fingerprint", key["fingerprint"]},
                          {"profile", profileJSON(account)}});
  EXPECT_EQ(errorCode(gone), "SSH_KEY_NOT_FOUND");
  EXPECT_EQ(gone["error"]["title"], "This SSH key was not found");

  // The key now signs in alone: no password is typed or held. Before it is
  // added, the server asks for the password.
  std::filesystem::remove_all(ssh);
  testing::writeFile(words, "\n", 0644);
  profile withKey = account;
  withKey.key = key["path"];
  EXPECT_EQ(errorCode(engine.api({{"action", "connect"}, {"profile", profileJSON(withKey)}, {"connectionId", "other"}})),
            "PASSWORD_REQUIRED");
  json added = engine.api({{"action", "ssh-key-install"}, {"name", "id_corv"}, {"fingerprint", key["fingerprint"]},
                           {"profile", profileJSON(account)}});
  ASSERT_EQ(errorCode(added), "none") << added.dump();
  ASSERT_EQ(errorCode(engine.api({{"action", "disconnect"}, {"connectionId", ""}})), "none");
  json signedIn = engine.api({{"action", "connect"}, {"profile", profileJSON(withKey)}});
  ASSERT_EQ(errorCode(signedIn), "none") << signedIn.dump();
  EXPECT_EQ(signedIn["list"]["path"], userHome);
}

}  // namespace
}  // namespace corvidel
