/*
 * Adds a local public key to authorized_keys on a server over SFTP. The key is read again and
 * matched to the chosen fingerprint before a session opens; inside it the current file is read and
 * searched, and the new content is written to a temporary file beside it. That file is then
 * published under the final name if there was none, or replaces the old one after a check that it
 * is unchanged. The real file is never written in place, so a failure before the last step leaves
 * its content as it was.
 */
#include "ssh/key_install.hpp"

#include <algorithm>
#include <cstring>

#include "core/ascii.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ssh/ssh.hpp"

namespace corvidel {

namespace {

constexpr std::string_view keyInstallStage = "SSH keys";

problem unsafeFiles() {
  return issue(std::string(keyInstallStage), "AUTHORIZED_KEYS_UNSAFE",
               "Corvidel cannot safely change authorized_keys on this server",
               "The server's ~/.ssh or ~/.ssh/authorized_keys is not a normal folder and file, or "
               "the file is too large. Add the key yourself.");
}

problem cannotReplace() {
  return issue(std::string(keyInstallStage), "AUTHORIZED_KEYS_REPLACE",
               "This server cannot replace authorized_keys safely",
               "authorized_keys was not changed. Add the key yourself, or use a server with the "
               "posix-rename@openssh.com extension.");
}

problem changedMeanwhile() {
  return issue(std::string(keyInstallStage), "AUTHORIZED_KEYS_CHANGED",
               "authorized_keys changed on the server meanwhile",
               "Nothing was changed. Try adding the key again.");
}

problem keyNotFound(std::string title, std::string next) {
  return issue(std::string(keyInstallStage), "SSH_KEY_NOT_FOUND", std::move(title), std::move(next));
}

// A server item looked at without following a link; no item is no error.
struct serverItem {
  bool exists = false;
  attributes a;
};

// Only the "no such file" status means absent. A refused or broken request stays an error, so a
// file that cannot be looked at is not taken for a missing one and created anew.
fallible<serverItem> look(wire& w, const std::string& path) {
  auto a = w.stat(path);
  if (a) return serverItem{true, *a};
  if (sftpStatusOf(a.failure()) == sftp::statusNoSuchFile) return serverItem{};
  return a.failure();
}

// The server's ~/.ssh: a real folder, or made now, private.
std::optional<problem> ensureServerFolder(wire& w, const std::string& folder) {
  auto item = look(w, folder);
  if (!item) return explain(keyInstallStage, item.failure());
  if (item->exists) {
    // A link would take our file somewhere its owner chose.
    if (item->a.kind() != "folder") return unsafeFiles();
    return std::nullopt;
  }
  if (auto e = w.mkdir(folder)) return explain(keyInstallStage, *e);
  // The mkdir call carries no mode, so the folder is narrowed to its owner before a file goes into
  // it.
  if (auto e = w.setstat(folder, 0700)) return explain(keyInstallStage, *e);
  return std::nullopt;
}

// A first authorized_keys: published under its name by a second link, which
// fails when a file of that name appeared meanwhile. A server without links
// gets a plain rename, which OpenSSH's server does by link and unlink too.
result<bool> publishNew(wire& w, const std::string& temporary, const std::string& file) {
  const bool linked = w.hardlink;
  std::optional<error> e = linked ? w.publish(temporary, file) : w.rename(temporary, file);
  // After linking, the temporary name is a second name of the published file and goes away on
  // success as well. A successful rename has already used it up.
  if (linked || e) (void)w.remove(temporary);
  if (!e) return true;
  // The failure alone does not tell why, so the name is looked at again: if it exists now, someone
  // else created it first.
  auto now = look(w, file);
  if (now && now->exists) return changedMeanwhile();
  return explain(keyInstallStage, *e);
}

// An existing authorized_keys: replaced atomically by the new copy, only when
// it is still the file that was read.
result<bool> replaceUnchanged(wire& w, const std::string& temporary, const std::string& file,
                              const attributes& read) {
  auto now = look(w, file);
  // Compares with the attributes taken before the content was read. If 400 bytes were read and the
  // file now has 481, replacing it would drop the line added in between.
  const bool same = now && now->exists && now->a.kind() == "file" && now->a.sizeKnown &&
                    now->a.size == read.size && now->a.modified == read.modified;
  if (!same) {
    (void)w.remove(temporary);
    // A failed look is reported as itself, since it does not show that the file changed.
    if (!now) return explain(keyInstallStage, now.failure());
    return changedMeanwhile();
  }
  if (auto e = w.replace(temporary, file)) {
    (void)w.remove(temporary);
    return explain(keyInstallStage, *e);
  }
  return true;
}

}  // namespace

// Reads the key file afresh and compares fingerprints, so a file replaced since the user chose it
// is refused instead of installed.
result<sshKeyInfo> sshKeyInstallTarget(const std::string& folder, const std::string& name,
                                       const std::string& fingerprint) {
  auto key = readPublicKey(folder, name);
  if (!key)
    return keyNotFound("This SSH key was not found", "Refresh the key list and choose the key again.");
  if (key->fingerprint != fingerprint)
    return keyNotFound("This SSH key changed after you chose it",
                       "Refresh the key list, check the fingerprint and try again.");
  return *key;
}

bool hasAuthorizedKey(std::string_view content, const sshKeyInfo& key) {
  while (!content.empty()) {
    std::size_t lf = content.find('\n');
    std::string_view line = content.substr(0, lf);
    // A last line without a line feed leaves empty content, which ends the loop.
    content = lf == std::string_view::npos ? std::string_view() : content.substr(lf + 1);
    std::vector<std::string_view> fields;
    while (true) {
      line = trimSpace(line);
      if (line.empty()) break;
      std::size_t end = 0;
      while (end < line.size() && !asciiSpace(line[end])) ++end;
      fields.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    if (fields.empty() || fields.front().starts_with("#")) continue;
    // Type and blob are sought as neighbours anywhere in the line, because options may precede
    // them: "no-pty ssh-ed25519 AAAA me" matches at i = 1. Writing i + 1 on the left keeps a line
    // of one field from wrapping the unsigned size.
    for (std::size_t i = 0; i + 1 < fields.size(); ++i)
      if (fields[i] == key.type && fields[i + 1] == key.blob) return true;
  }
  return false;
}

// The caller must bound the size first, as the whole buffer is allocated before the first block
// arrives. Blocks are placed by their offset, so their order does not matter.
fallible<std::string> readRemoteSmall(wire& w, const std::string& path, std::uint64_t size) {
  auto handle = w.open(path, sftp::openRead);
  if (!handle) return handle.failure();
  std::string data(static_cast<std::size_t>(size), '\0');
  auto e = w.readFile(*handle, size, [&](std::uint64_t offset, std::string_view block) -> std::optional<error> {
    // Subtracting avoids an overflow in offset + length, and the first test keeps the subtraction
    // from wrapping. With size 100, a block of 20 at offset 90 fails because 20 > 10.
    if (offset > size || block.size() > size - offset) return errSizeChanged();
    std::memcpy(data.data() + offset, block.data(), block.size());
    return std::nullopt;
  });
  (void)w.closeHandle(*handle);
  if (e) return *e;
  return data;
}

// The file is created with 0600 and gets its final mode only with the closing requests, so it is
// not open to others while being filled. After a successful open, any failure removes it again.
std::optional<problem> writeRemoteSmall(wire& w, const std::string& path, std::string_view content,
                                        std::uint32_t mode) {
  // Exclusive: a name someone else holds is never written, nor removed.
  auto handle = w.open(path, sftp::openWrite | sftp::openCreate | sftp::openExclusive, 0600);
  if (!handle) return explain(keyInstallStage, handle.failure());
  std::size_t at = 0;
  // Hands out the content piece by piece and returns 0 once at has reached its end.
  blockSource source = [&](char* buffer, std::size_t capacity) -> fallible<std::size_t> {
    std::size_t n = std::min(capacity, content.size() - at);
    std::memcpy(buffer, content.data() + at, n);
    at += n;
    return n;
  };
  finishWrite tail;
  tail.mode = mode;
  writeResult r = w.writeFile(*handle, source, {}, &tail);
  // The earliest failure is the one reported: writing, then setting the mode, then closing. A
  // failed close counts too, since the content may not have been stored.
  std::optional<error> failure = r.err;
  if (!failure) failure = tail.setErr;
  if (!failure) failure = tail.closeErr;
  // If the closing requests were not sent, the handle is still open and has to be released here.
  if (!tail.sent) (void)w.closeHandle(*handle);
  if (failure) {
    (void)w.remove(path);
    return explain(keyInstallStage, *failure);
  }
  return std::nullopt;
}

// True means the key was added, false that it was already there and nothing was written.
result<bool> appendAuthorizedKey(wire& w, const sshKeyInfo& key) {
  auto home = w.realpath(".");
  if (!home) return explain(keyInstallStage, home.failure());
  const std::string folder = joinPath(*home, ".ssh");
  const std::string file = joinPath(folder, "authorized_keys");
  if (auto p = ensureServerFolder(w, folder)) return *p;

  auto before = look(w, file);
  if (!before) return explain(keyInstallStage, before.failure());
  std::string content;
  std::uint32_t mode = 0600;
  if (before->exists) {
    const attributes& a = before->a;
    // Checked before reading, because this size decides how much memory readRemoteSmall allocates.
    if (a.kind() != "file" || !a.sizeKnown || a.size > authorizedKeysLimit) return unsafeFiles();
    // Keeps the file's own permissions and masks off the type and special bits: 0100644 becomes
    // 0644. A new file keeps the 0600 above.
    if (a.modeKnown) mode = a.mode & 0777;
    auto read = readRemoteSmall(w, file, a.size);
    if (!read) return explain(keyInstallStage, read.failure());
    content = std::move(*read);
  }
  // Comes before the test for atomic replacement, so a server without it still gets a plain
  // "already there".
  if (hasAuthorizedKey(content, key)) return false;
  // Without an atomic replace, a reader could find the file half written, or
  // a failure leave it gone.
  if (before->exists && !w.atomicRename) return cannotReplace();

  // Without this, the new key would continue an unfinished last line and both entries would be
  // spoiled.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += key.publicLine + "\n";
  auto token = randomToken();
  if (!token) return explain(keyInstallStage, token.failure());
  // The temporary file lies in the same folder as its target, so the final link or rename does not
  // cross folders.
  const std::string temporary = joinPath(folder, std::string(authorizedKeysTemporaryPrefix) + token->substr(0, 16));
  if (auto p = writeRemoteSmall(w, temporary, content, mode)) return *p;
  if (!before->exists) return publishNew(w, temporary, file);
  return replaceUnchanged(w, temporary, file, before->a);
}

result<bool> installSSHKey(sshClient& ssh, const context& ctx, const std::string& folder,
                           const std::string& name, const std::string& fingerprint, const profile& p) {
  if (!isSFTP(p))
    return issue(std::string(keyInstallStage), "SSH_KEY_SFTP_ONLY", "SSH keys can only be added over SFTP",
                 "Connect to the server with SFTP, then add the key.");
  // Done before the session opens, so a missing or changed key fails without contacting the
  // server.
  auto key = sshKeyInstallTarget(folder, name, fingerprint);
  if (!key) return key.failure();
  bool added = false;
  auto fault = openSession(ssh, ctx, p, keyInstallLimit, false, [&](wire& w) -> std::optional<problem> {
    auto r = appendAuthorizedKey(w, *key);
    if (!r) return r.failure();
    // The callback can only return a problem, so the answer leaves through this captured variable
    // and counts only when the session reports no fault.
    added = *r;
    return std::nullopt;
  });
  if (fault) return *fault;
  return added;
}

}  // namespace corvidel
