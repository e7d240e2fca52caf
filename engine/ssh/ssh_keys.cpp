/*
 * Creates ed25519 key pairs in the user's SSH folder and reads the public halves found there.
 * createSSHKey checks the texts, secures the folder, lets ssh-keygen write into a private
 * temporary folder inside it, verifies the result and only then gives both files their final
 * names, never over an existing one. Listing and creation both read keys through readPublicKeyAt
 * and parsePublicKey, so the same rules decide what counts as a key. The steps work relative to an
 * open folder descriptor, except that ssh-keygen is handed a path.
 */
#include "ssh/ssh_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "core/ascii.hpp"
#include "core/digest.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "ssh/askpass.hpp"
#include "ssh/host_keys.hpp"
#include "ssh/ssh_tools.hpp"
#include "system/exclusive_rename.hpp"
#include "system/file_io.hpp"
#include "system/runtime_folder.hpp"

namespace corvidel {

namespace {

constexpr std::string_view keysStage = "SSH keys";

constexpr std::array<std::string_view, 8> sshPublicKeyTypes{
    "ssh-ed25519",         "ssh-rsa",
    "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521", "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com", "ssh-dss"};

// C0, DEL and C1.
bool controlCharacter(UChar32 c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The code points of a text; a byte that begins no well-formed sequence
// reads as U+FFFD.
std::vector<UChar32> codePoints(std::string_view text) {
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string utf8Of(const std::vector<UChar32>& points, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    std::uint8_t buf[4];
    std::int32_t n = 0;
    // The unsafe macro checks neither the code point nor the buffer. Four bytes hold the longest
    // sequence, and codePoints hands over only valid points or U+FFFD.
    U8_APPEND_UNSAFE(buf, n, points[i]);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

problem nameProblem(std::string title, std::string next) {
  return issue(std::string(keysStage), "SSH_KEY_NAME", std::move(title), std::move(next));
}

problem keygenFailed() {
  return issue(std::string(keysStage), "SSH_KEYGEN_FAILED", "The key pair could not be created",
               "Check that OpenSSH (ssh-keygen) is installed and that you can write to your .ssh "
               "folder.");
}

problem keyExists() {
  return issue(std::string(keysStage), "SSH_KEY_EXISTS", "A key with this name already exists",
               "Choose another name. Corvidel never replaces an existing key file.");
}

// The first line of a public key file of the folder, when it is a regular
// file (links followed) of at most the limit. Opened without blocking, so a
// FIFO planted under the name cannot hold the request.
std::optional<std::string> firstLineAt(int folder, const std::string& name) {
  auto fd = openIn(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  // The open descriptor is examined, not the name, so the file that was checked is the file that
  // is read.
  auto st = statFile(fd->get());
  if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > sshPublicKeyFileLimit)
    return std::nullopt;
  std::string text(sshPublicKeyFileLimit, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    auto n = readSome(fd->get(), text.data() + have, text.size() - have);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    have += *n;
  }
  text.resize(have);
  return text.substr(0, text.find('\n'));
}

// folderPath only forms the path stored in the result; reading goes through the descriptor. A
// public file without its private half is still returned, with hasPrivate false.
std::optional<sshKeyInfo> readPublicKeyAt(int folder, const std::string& folderPath, const std::string& name) {
  if (!validKeyName(name)) return std::nullopt;
  auto line = firstLineAt(folder, name + ".pub");
  if (!line) return std::nullopt;
  auto key = parsePublicKey(*line);
  if (!key) return std::nullopt;
  key->name = name;
  key->path = joinPath(folderPath, name);
  auto st = statIn(folder, name);
  key->hasPrivate = st && S_ISREG(st->st_mode);
  return key;
}

// Anything at the name but "does not exist" counts as taken, a dangling
// link too.
bool taken(int folder, const std::string& name) {
  // An error such as EACCES leaves the question open and therefore counts as taken, so the
  // creation stops before it makes anything.
  auto st = statIn(folder, name, AT_SYMLINK_NOFOLLOW);
  return st || !st.failure().is(ENOENT);
}

// The temporary folder of one key: created inside the key folder, private,
// and removed with everything in it when the creation ends.
class keygenFolder {
 public:
  // The object is built before the folder, so once made_ is set a failing step removes the folder
  // through the destructor. A failed mkdir leaves made_ false, and a folder that already had the
  // name is not touched.
  static result<std::unique_ptr<keygenFolder>> make(const rooted& keys) {
    auto token = randomToken();
    if (!token) return keyStoreProblem();
    std::unique_ptr<keygenFolder> f(new keygenFolder(keys));
    f->name_ = std::string(keygenFolderPrefix) + token->substr(0, 16);
    if (mkdirIn(keys.fd(), f->name_, 0700)) return keyStoreProblem();
    f->made_ = true;
    auto inside = keys.openFolder(f->name_, rooted::links::never);
    // The umask can take bits away from the mode given to mkdir; this sets exactly 0700.
    if (!inside || chmodFile(inside->fd(), 0700)) return keyStoreProblem();
    f->inside_ = std::move(*inside);
    return f;
  }
  ~keygenFolder() {
    if (made_) (void)keys_.removeAll(name_);
  }
  keygenFolder(const keygenFolder&) = delete;
  keygenFolder& operator=(const keygenFolder&) = delete;

  const std::string& name() const { return name_; }
  int fd() const { return inside_->fd(); }

 private:
  explicit keygenFolder(const rooted& keys) : keys_(keys) {}
  // Borrowed, and used by the destructor, so the key folder must outlive this object. createSSHKey
  // declares it first, which destroys it last.
  const rooted& keys_;
  std::string name_;
  bool made_ = false;
  std::optional<rooted> inside_;
};

}  // namespace

problem keyStoreProblem() {
  return issue(std::string(keysStage), "SSH_KEY_STORE", "Your SSH key folder could not be used",
               "Check that the .ssh folder in your home folder exists and that you can access it.");
}

// With no slash and no leading dot or dash possible, a valid name cannot leave the folder, hide
// itself or read as an option: "id_work" passes, "../id", ".id" and "-id" do not.
bool validKeyName(std::string_view name) {
  if (name.empty() || name.size() > sshKeyNameLimit) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name.front())) return false;
  for (char c : name)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  // "x.pub" would be the public half of a key named "x".
  return !(name.size() >= 4 && name.substr(name.size() - 4) == ".pub");
}

// Characters are removed, not replaced: a tab between "a" and "b" leaves "ab". Malformed bytes
// arrive as U+FFFD and go too. Trimming comes last, so blanks behind a removed character are
// caught.
std::string cleanKeyComment(std::string_view text) {
  std::vector<UChar32> points = codePoints(text);
  std::erase_if(points, [](UChar32 c) { return controlCharacter(c) || c == 0xFFFD; });
  std::size_t from = 0, to = points.size();
  while (from < to && u_isUWhiteSpace(points[from])) ++from;
  while (to > from && u_isUWhiteSpace(points[to - 1])) --to;
  std::string out = utf8Of(points, from, to);
  // The limit counts bytes of UTF-8. Dropping whole code points from the end keeps the text well
  // formed, where cutting bytes could split one.
  while (out.size() > sshKeyCommentLimit) {
    --to;
    out = utf8Of(points, from, to);
  }
  return out;
}

bool validKeyComment(std::string_view comment) {
  // A comment is valid when cleaning would change nothing. The size test comes first, so cleaning
  // never has to shorten here. An empty comment passes.
  return comment.size() <= sshKeyCommentLimit && validUTF8(comment) && cleanKeyComment(comment) == comment;
}

// An empty passphrase is valid and means a key without one. Line breaks count as control
// characters; the size is counted in bytes.
bool validPassphrase(std::string_view passphrase) {
  if (passphrase.size() > sshPassphraseLimit || !validUTF8(passphrase)) return false;
  std::vector<UChar32> points = codePoints(passphrase);
  return std::none_of(points.begin(), points.end(), controlCharacter);
}

// Expects type, base64 blob and an optional comment. A line that begins with authorized_keys
// options is refused, because its first word is no known type.
std::optional<sshKeyInfo> parsePublicKey(std::string_view line) {
  line = trimSpace(line);
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view type = line.substr(0, blank);
  std::string_view rest = line.substr(blank + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  blank = rest.find(' ');
  std::string_view blobText = rest.substr(0, blank);
  std::string_view comment = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  if (std::find(sshPublicKeyTypes.begin(), sshPublicKeyTypes.end(), type) == sshPublicKeyTypes.end() ||
      blobText.empty())
    return std::nullopt;
  auto blob = base64Decode(blobText);
  // The size is checked before the length field is read, since the four bytes below are taken
  // without a further check.
  if (!blob || blob->size() < sshKeyBlobSmallest || blob->size() > sshKeyBlobLargest) return std::nullopt;
  // The blob names its own type: a length, then the type's bytes.
  const auto* b = reinterpret_cast<const unsigned char*>(blob->data());
  // Big-endian: for "ssh-ed25519" the blob starts 00 00 00 0b, which gives 11, the length of that
  // word. A line that claims one type over a blob of another is refused here.
  const std::uint32_t length = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                               (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  if (length != type.size() || blob->compare(4, type.size(), type) != 0) return std::nullopt;
  sshKeyInfo k;
  k.type = std::string(type);
  k.blob = std::string(blobText);
  k.comment = cleanKeyComment(comment);
  k.fingerprint = fingerprintOf(*blob);
  k.publicLine = k.type + " " + k.blob;
  if (!k.comment.empty()) k.publicLine += " " + k.comment;
  return k;
}

result<std::string> sshKeyFolder(const fallible<std::string>& home) {
  if (!home || home->empty() || home->front() != '/') return keyStoreProblem();
  return joinPath(*home, ".ssh");
}

std::optional<sshKeyInfo> readPublicKey(const std::string& folder, const std::string& name) {
  // No O_NOFOLLOW here: a linked folder may be read, although ensureSSHFolder refuses to create
  // keys in one.
  auto fd = openPath(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  return readPublicKeyAt(fd->get(), folder, name);
}

result<std::vector<sshKeyInfo>> listSSHKeys(const std::string& folder) {
  std::vector<sshKeyInfo> keys;
  auto root = rooted::open(folder);
  if (!root) {
    if (root.failure().is(ENOENT)) return keys;
    return keyStoreProblem();
  }
  auto names = root->names();
  if (!names) return keyStoreProblem();
  // Sorted before the cap applies, so the choice does not depend on directory order. The cap
  // counts accepted keys; files that do not parse are skipped.
  std::sort(names->begin(), names->end());
  for (const std::string& n : *names) {
    if (keys.size() >= sshKeysListed) break;
    if (n.size() <= 4 || n.substr(n.size() - 4) != ".pub") continue;
    if (auto k = readPublicKeyAt(root->fd(), folder, n.substr(0, n.size() - 4))) keys.push_back(std::move(*k));
  }
  return keys;
}

fallible<rooted> ensureSSHFolder(const std::string& folder) {
  // Creates the last component only. EEXIST is not yet success: the open below decides whether
  // what exists is a real folder.
  if (auto e = mkdirPath(folder, 0700); e && !e->is(EEXIST)) return error::system(e->number(), "create " + folder);
  // A link or anything else at the name is not ours to put keys into.
  auto fd = openPath(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) {
    if (fd.failure().is(ELOOP) || fd.failure().is(ENOTDIR)) return error::text(folder + " is not a folder");
    return error::system(fd.failure().number(), "open " + folder);
  }
  auto st = statFile(fd->get());
  if (!st) return error::system(st.failure().number(), "examine " + folder);
  // Tightened only when group or others have some access: 0755 & 077 is 055, so the mode becomes
  // 0700, while 0700 is left alone.
  if ((st->st_mode & 077) != 0) {
    if (auto e = chmodFile(fd->get(), 0700)) return error::system(e->number(), "protect " + folder);
  }
  // The descriptor that was checked is handed on, so later steps through it work in that same
  // folder even if the name is replaced.
  return rooted::adopt(std::move(*fd));
}

std::optional<error> placeKeyFile(int fromFolder, const std::string& fromName, int toFolder,
                                  const std::string& toName) {
  // A hard link fails when the target exists, so the check and the placing are one step. The old
  // name stays and goes with the temporary folder.
  auto linked = linkIn(fromFolder, fromName, toFolder, toName);
  if (!linked) return std::nullopt;
  if (linked->is(EEXIST)) return error::system(EEXIST, "place " + toName);
  // A file system without hard links: a rename that refuses an existing
  // target in the same step, so another program's file made meanwhile stays.
  return renameExclusiveAt(fromFolder, fromName, toFolder, toName);
}

problem placeProblem(const error& e) { return e.is(EEXIST) ? keyExists() : keyStoreProblem(); }

std::optional<problem> runSSHKeygen(const context& ctx, const std::string& file, std::string_view comment,
                                    std::string_view passphrase, const keygenTool& tool) {
  // The passphrase is not among the arguments, since other processes can see those; a non-empty
  // one goes through the askpass helper.
  std::vector<std::string> argv{tool.program, "-q", "-t", "ed25519", "-f", file, "-C", std::string(comment)};
  std::unique_ptr<askpassServer> helper;
  if (passphrase.empty()) {
    argv.insert(argv.end(), {"-N", ""});
  } else {
    // ssh-keygen asks for the passphrase and then for it again.
    auto folder = runtimeFolder();
    if (!folder) return askpassUnavailable();
    auto started = startAskpassFor(*folder, passphrase, "passphrase", 2);
    if (!started) return askpassUnavailable();
    helper = std::move(*started);
  }
  toolOptions o;
  o.limit = tool.limit;
  o.collect = sshKeygenGrace;
  o.environment = sshEnv(helper.get(), tool.helper);
  o.captureOut = true;
  o.errWithOut = true;
  o.outLimit = sshKeygenOutputKept;
  // No terminal to ask on: only the helper can give the passphrase.
  o.newSession = true;
  toolResult r = runTool(ctx, argv, o);
  if (helper) helper->close();
  if (r.startError && r.startError->find(error::kind::notStarted))
    return issue(std::string(keysStage), "SSH_KEYGEN_FAILED", "OpenSSH ssh-keygen is required",
                 "Enable the OpenSSH client on this computer and try again.");
  if (!r.ok()) return keygenFailed();
  // When the helper could not answer, ssh-keygen reads an empty passphrase
  // twice and makes a key without one: never a key the user asked to lock.
  if (helper && helper->served() < 2) return keygenFailed();
  return std::nullopt;
}

result<sshKeyInfo> createSSHKey(const context& ctx, const std::string& folder, std::string_view name,
                                std::string_view rawComment, std::string_view passphrase,
                                const keygenTool& tool) {
  // Trimmed before the check, because validKeyComment refuses outer blanks: "me@laptop " is
  // accepted as "me@laptop" instead of being turned down.
  const std::string comment(trimSpace(rawComment));
  if (!validKeyName(name))
    return nameProblem("Choose a valid key name",
                       "Use letters, digits, dots, dashes or underscores, such as id_ed25519_work.");
  if (!validKeyComment(comment))
    return nameProblem("Choose a shorter comment",
                       "Use at most 200 characters without line breaks, such as me@laptop.");
  if (!validPassphrase(passphrase))
    return nameProblem("This passphrase cannot be used",
                       "Use at most 1,023 characters without line breaks or control characters.");
  const std::string privateName(name), publicName = privateName + ".pub";

  auto keys = ensureSSHFolder(folder);
  if (!keys) return keyStoreProblem();
  // This early test answers before ssh-keygen runs. It reserves nothing: a file that appears later
  // is caught by placeKeyFile.
  if (taken(keys->fd(), privateName) || taken(keys->fd(), publicName)) return keyExists();

  auto work = keygenFolder::make(*keys);
  if (!work) return work.failure();
  const keygenFolder& tmp = **work;
  if (auto p = runSSHKeygen(ctx, joinPath(joinPath(folder, tmp.name()), "key"), comment, passphrase, tool))
    return *p;
  auto made = statIn(tmp.fd(), "key", AT_SYMLINK_NOFOLLOW);
  // A successful exit is not enough: the private half must be a regular file and the public half
  // must parse. The parsed details are dropped here.
  if (!made || !S_ISREG(made->st_mode) || !readPublicKeyAt(tmp.fd(), folder, "key")) return keygenFailed();
  // Kept for the undo below, which recognises the private key by device and inode.
  const struct stat st = *made;
  // Set before placing, so that neither file appears under its final name with wider permissions.
  if (chmodIn(tmp.fd(), "key", 0600) || chmodIn(tmp.fd(), "key.pub", 0644)) return keyStoreProblem();

  if (auto e = placeKeyFile(tmp.fd(), "key", keys->fd(), privateName)) return placeProblem(*e);
  if (auto e = placeKeyFile(tmp.fd(), "key.pub", keys->fd(), publicName)) {
    // The pair exists whole or not at all: the private key just placed goes
    // again, when the name still holds the file we placed.
    auto placed = statIn(keys->fd(), privateName, AT_SYMLINK_NOFOLLOW);
    if (placed && placed->st_dev == st.st_dev && placed->st_ino == st.st_ino)
      (void)unlinkIn(keys->fd(), privateName);
    return placeProblem(*e);
  }
  (void)chmodIn(keys->fd(), privateName, 0600);
  (void)chmodIn(keys->fd(), publicName, 0644);
  auto created = readPublicKeyAt(keys->fd(), folder, privateName);
  if (!created) return keygenFailed();
  return *created;
}

}  // namespace corvidel
