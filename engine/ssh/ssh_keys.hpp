// The user's SSH key pairs in ~/.ssh: the public keys listed (a private key
// file is never opened), and a new Ed25519 pair made by ssh-keygen in a
// private temporary folder, its passphrase travelling only through the
// password helper, and placed under its name without ever replacing a file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "system/rooted.hpp"

namespace corvidel {

// Keys listed at most; a folder of thousands of files cannot grow the answer.
inline constexpr std::size_t sshKeysListed = 200;
// A public key file is at most this long, and only its first line is read.
inline constexpr std::size_t sshPublicKeyFileLimit = 16384;
// A decoded key blob: the smallest Ed25519 blob is 51 bytes, the largest
// RSA keys OpenSSH makes (16,384 bits) fit easily.
inline constexpr std::size_t sshKeyBlobSmallest = 16;
inline constexpr std::size_t sshKeyBlobLargest = 8192;
inline constexpr std::size_t sshKeyCommentLimit = 200;
inline constexpr std::size_t sshKeyNameLimit = 100;
// OpenSSH keeps at most 1,023 bytes of a password helper's answer (its
// buffer is 1,024 bytes with the NUL), so a longer passphrase would be cut
// and the key locked with another passphrase than the user typed.
inline constexpr std::size_t sshPassphraseLimit = 1023;
inline constexpr std::chrono::seconds sshKeygenTimeout{30};
// After ssh-keygen ended or was stopped, its output is collected this long.
inline constexpr std::chrono::seconds sshKeygenGrace{2};
inline constexpr std::size_t sshKeygenOutputKept = 8192;
// The temporary folder of a key being made, inside the key folder.
inline constexpr std::string_view keygenFolderPrefix = ".corvidel-keygen-";

// One key pair as the page sees it.
struct sshKeyInfo {
  std::string name;         // the private key's file name; the public key adds ".pub"
  std::string path;         // the private key's full path
  std::string type;         // the key type of the public key line
  std::string comment;      // cleaned; may be empty
  std::string fingerprint;  // "SHA256:" and the unpadded base64 digest of the blob
  bool hasPrivate = false;  // a regular file of that name lies next to the public key
  std::string publicLine;   // type, blob and comment, as copied or installed
  std::string blob;         // the base64 blob text; never written out

  static constexpr auto fields() {
    namespace jf = json_fields;
    using k = sshKeyInfo;
    return jf::table(jf::always("name", &k::name), jf::always("path", &k::path),
                     jf::always("type", &k::type), jf::always("comment", &k::comment),
                     jf::always("fingerprint", &k::fingerprint),
                     jf::always("hasPrivate", &k::hasPrivate),
                     jf::always("public", &k::publicLine));
  }
};

// The `sshKeys` field of an answer.
struct sshKeyResult {
  std::string folder;
  std::vector<sshKeyInfo> keys;
  std::optional<sshKeyInfo> created;
  bool installed = false;
  bool alreadyPresent = false;

  static constexpr auto fields() {
    namespace jf = json_fields;
    using r = sshKeyResult;
    return jf::table(jf::always("folder", &r::folder), jf::always("keys", &r::keys),
                     jf::field("created", &r::created), jf::field("installed", &r::installed),
                     jf::field("alreadyPresent", &r::alreadyPresent));
  }
};

// How ssh-keygen is run: the program, the password helper the passphrase
// goes through (empty: this executable) and the time limit.
struct keygenTool {
  std::string program = "ssh-keygen";
  std::string helper;
  std::chrono::milliseconds limit = sshKeygenTimeout;
};

// One public key line: its type, comment, fingerprint, line and blob, or
// nothing when it is no key of an accepted type.
std::optional<sshKeyInfo> parsePublicKey(std::string_view line);
// Control characters and U+FFFD (and bytes that are no UTF-8) removed, white
// space trimmed, cut to 200 bytes at a character boundary.
std::string cleanKeyComment(std::string_view text);
bool validKeyName(std::string_view name);
bool validKeyComment(std::string_view comment);
bool validPassphrase(std::string_view passphrase);

// The key folder, ~/.ssh of the given home folder; SSH_KEY_STORE without an
// absolute home.
result<std::string> sshKeyFolder(const fallible<std::string>& home);
// The keys of the folder in name order, at most 200; a missing folder has
// none.
result<std::vector<sshKeyInfo>> listSSHKeys(const std::string& folder);
// One key of the folder by the private key's name.
std::optional<sshKeyInfo> readPublicKey(const std::string& folder, const std::string& name);

// Creates the folder (0700) or checks it is a real folder, and takes group
// and others' access away.
fallible<rooted> ensureSSHFolder(const std::string& folder);
// A new Ed25519 pair under `name` in the folder.
result<sshKeyInfo> createSSHKey(const context& ctx, const std::string& folder, std::string_view name,
                                std::string_view comment, std::string_view passphrase,
                                const keygenTool& tool = {});
// Runs ssh-keygen for the key file `file` (its public key goes beside it).
[[nodiscard]] std::optional<problem> runSSHKeygen(const context& ctx, const std::string& file,
                                                  std::string_view comment,
                                                  std::string_view passphrase, const keygenTool& tool);
// Gives a file a second name in another folder without ever replacing what
// is there: EEXIST when the target exists.
[[nodiscard]] std::optional<error> placeKeyFile(int fromFolder, const std::string& fromName, int toFolder,
                                                const std::string& toName);
// SSH_KEY_EXISTS for an existing target, else SSH_KEY_STORE.
problem placeProblem(const error& e);

// SSH_KEY_STORE: the key folder cannot be read or used.
problem keyStoreProblem();

}  // namespace corvidel
