// The user's SSH key pairs: public key lines, the listing of ~/.ssh, the
// rules for names, comments and passphrases, and new pairs made by the real
// ssh-keygen through the engine's API with HOME pointed at a test folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "core/digest.hpp"
#include "ssh/key_install.hpp"
#include "ssh/ssh_keys.hpp"
#include "system/child_process.hpp"
#include "refused_syscall.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

using testing::errorCode;
using testing::runProgram;
using testing::tempFolder;

// A real key pair made by ssh-keygen; its public key line.
std::string makeKey(const std::string& file, const std::string& comment = "test") {
  // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
  // returns a value. The empty -N makes a key without a passphrase, so ssh-keygen asks nothing and
  // the test cannot hang on a prompt.
  EXPECT_EQ(runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", file}).status, 0);
  std::string line = testing::readFile(file + ".pub");
  // The line feed is cut off so that the result can be compared directly with a parsed publicLine;
  // callers that write the line to a file add it again.
  return line.substr(0, line.find('\n'));
}

// Takes the fingerprint from ssh-keygen itself, so the engine's own digest is checked against an
// independent result. The 50 characters are "SHA256:" (7) and the 43 base64 characters of a
// 32-byte digest without padding.
std::string fingerprintByKeygen(const std::string& pub) {
  std::string out = runProgram({"ssh-keygen", "-l", "-E", "sha256", "-f", pub}).out;
  return out.substr(out.find("SHA256:"), 50);
}

// A blob of the key format: a length, the type, then the key bytes.
std::string blobOf(std::string_view type, std::size_t keyBytes) {
  // The length goes first as four bytes, highest byte first: for "ssh-rsa" they are 0, 0, 0, 7.
  // With keyBytes 40 the blob is 4 + 7 + 40 = 51 bytes before base64. The key bytes are filler, so
  // such a blob has the right shape but holds no usable key.
  std::string b;
  for (int shift : {24, 16, 8, 0}) b += static_cast<char>((type.size() >> shift) & 0xff);
  b += type;
  b.append(keyBytes, '\x5a');
  return base64Encode(b);
}

// Every file below the folder whose bytes hold the text.
std::vector<std::string> filesHolding(const std::string& folder, std::string_view text) {
  // The search goes through subfolders too and matches the text anywhere in a file, so a
  // passphrase inside a longer log line or a JSON record is found as well.
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    if (testing::readFile(e.path()).find(text) != std::string::npos) found.push_back(e.path());
  }
  return found;
}

// Lists the temporary folders that a key creation works in, recognised by their name prefix. The
// folder passed in must exist, because directory_iterator throws when it does not.
std::vector<std::string> keygenFolders(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".corvidel-keygen-")) found.push_back(e.path());
  return found;
}

// lstat looks at the entry itself, so a symbolic link would show its own mode and not that of its
// target. The mask 07777 keeps the set-id and sticky bits, so a stray one of those fails a
// comparison too.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A pair from the real ssh-keygen is compared field by field first; the table then varies one
// detail at a time around that same blob.
TEST(publicKeyLines, onlyKeysOfAnAcceptedTypeWhoseBlobNamesThatType) {
  tempFolder t;
  const std::string real = makeKey(t / "k", "me@laptop");
  auto parsed = parsePublicKey(real);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, "ssh-ed25519");
  EXPECT_EQ(parsed->comment, "me@laptop");
  EXPECT_EQ(parsed->fingerprint, fingerprintByKeygen(t / "k.pub"));
  EXPECT_EQ(parsed->publicLine, real);
  // "ssh-ed25519 " is 12 characters long, so the blob begins at index 12 and runs to the next
  // blank, the one before the comment.
  const std::string blob = real.substr(12, real.find(' ', 12) - 12);
  EXPECT_EQ(parsed->blob, blob);

  // An empty publicLine means that the row does not check it. The comment is compared for every
  // listed row, so a row that leaves it out expects an empty one.
  struct caseRow {
    std::string name;
    std::string line;
    bool listed;
    std::string comment = "";
    std::string publicLine = "";
  };
  // This blob serves two rows: behind "ssh-rsa" it is accepted, behind "ssh-ed25519" it is
  // refused, because the type written inside the blob must equal the type in front of it.
  const std::string rsaBlob = blobOf("ssh-rsa", 40);
  // The first two-byte letter takes bytes 200 and 201, so a cut at 200 would split it; the
  // expected comment therefore stops after 199 bytes.
  const std::string longComment = std::string(199, 'c') + "\u00e9\u00e9";  // 203 bytes
  // The size rows lie just outside the limits: 4 + 7 + 4 = 15 bytes is under 16, and 4 + 7 + 8192
  // = 8,203 is over 8,192. Some literals are split, as in "\x01" "c", because a hex escape would
  // otherwise take the following c or f as another digit. Dropping the first character of the blob
  // leaves 67, which is no multiple of four.
  const std::vector<caseRow> rows{
      {"blanks around, tabs before the blob", "  ssh-ed25519 \t " + blob + "   spaced out  \n", true,
       "spaced out", "ssh-ed25519 " + blob + " spaced out"},
      {"no comment", "ssh-ed25519 " + blob, true, "", "ssh-ed25519 " + blob},
      {"control characters, U+FFFD and a stray byte in the comment",
       "ssh-ed25519 " + blob + " a\tb\x01" "c\u0085d\ufffde\xff" "f", true, "abcdef"},
      {"a comment cut to 200 bytes at a character boundary", "ssh-ed25519 " + blob + " " + longComment, true,
       std::string(199, 'c')},
      {"another accepted type", "ssh-rsa " + rsaBlob + " r", true, "r"},
      {"the blob names another type", "ssh-ed25519 " + rsaBlob, false},
      {"a type we do not accept", "ssh-foo " + blobOf("ssh-foo", 40), false},
      {"a blob under 16 bytes", "ssh-rsa " + blobOf("ssh-rsa", 4), false},
      {"a blob over 8,192 bytes", "ssh-rsa " + blobOf("ssh-rsa", 8192), false},
      {"no blob", "ssh-ed25519", false},
      {"a blob that is no base64", "ssh-ed25519 " + blob.substr(1), false},
      {"a tab between type and blob", "ssh-ed25519\t" + blob, false},
  };
  for (const caseRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto k = parsePublicKey(row.line);
    ASSERT_EQ(k.has_value(), row.listed);
    // A refused line yields no key, so there are no fields left to compare.
    if (!k) continue;
    EXPECT_EQ(k->comment, row.comment);
    if (!row.publicLine.empty()) {
      EXPECT_EQ(k->publicLine, row.publicLine);
    }
  }
}

// The search works on the text of the file. Options may stand before the pair and a comment after
// it, but type and blob must be neighbours and whole words.
TEST(authorizedKeys, aKeyCountsAsPresentOnlyAsTypeAndBlobSideBySideOnALineThatIsNoComment) {
  sshKeyInfo key;
  key.type = "ssh-ed25519";
  key.blob = "AAAAC3NzaC1lZDI1NTE5AAAAIKey";
  const std::string pair = key.type + " " + key.blob;
  struct caseRow {
    std::string content;
    bool present;
  };
  // The option rows include a quoted value with blanks in it, so the pair cannot be looked for at
  // a fixed field number. The row ending in "\r\n" shows that a carriage return is not taken as
  // part of the blob, while pair + "x" shows that a longer word with the same beginning is no
  // match.
  for (const caseRow& row : std::vector<caseRow>{
           {"", false},
           {pair, true},
           {"ssh-rsa AAAAB3 one\n" + pair + " other comment\n", true},
           {"from=\"10.0.0.1\",no-pty " + pair + "\n", true},
           {"command=\"echo a b\" " + pair + "\n", true},
           {"\t" + key.type + "\t\t" + key.blob + "\r\n", true},
           {"# " + pair + "\n", false},
           {"#" + pair + "\n", false},
           {key.type + " other " + key.blob + "\n", false},
           {"ssh-rsa " + key.blob + "\n", false},
           {pair + "x\n", false},
       }) {
    SCOPED_TRACE(row.content);
    EXPECT_EQ(hasAuthorizedKey(row.content, key), row.present);
  }
}

// The folder is filled with one example of each kind of entry, and the expected list then shows
// which of them count as keys.
TEST(keyListing, publicKeysInNameOrderWithTheirPrivateKeysNeverRead) {
  tempFolder t;
  const std::string ssh = t / ".ssh";
  EXPECT_EQ(listSSHKeys(ssh)->size(), 0u) << "no folder, no keys";
  ASSERT_EQ(::mkdir(ssh.c_str(), 0700), 0);
  const std::string line = makeKey(ssh + "/id_b");
  // The private key is never opened: an unreadable one is still listed.
  ASSERT_EQ(::chmod((ssh + "/id_b").c_str(), 0), 0);
  testing::writeFile(ssh + "/alone.pub", line + "\n");
  testing::writeFile(ssh + "/folder.pub", line + "\n");
  // The name without ".pub" exists here but is a folder, so "folder" must be listed without a
  // private key.
  ASSERT_EQ(::mkdir((ssh + "/folder").c_str(), 0700), 0);
  testing::writeFile(ssh + "/broken.pub", "not a key\n");
  // The first line is a valid key; it is the size of the whole file, more than
  // sshPublicKeyFileLimit, that keeps it out of the list.
  testing::writeFile(ssh + "/huge.pub", line + "\n" + std::string(sshPublicKeyFileLimit, '#'));
  testing::writeFile(ssh + "/upper.PUB", line + "\n");
  testing::writeFile(ssh + "/.hidden.pub", line + "\n");
  testing::writeFile(t / "elsewhere.pub", line + "\n");
  // A link to a regular file is followed and listed under the link's name, "linked", not under
  // that of its target.
  ASSERT_EQ(::symlink((t / "elsewhere.pub").c_str(), (ssh + "/linked.pub").c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a listing
  // that opened it carelessly would hang the test.
  ASSERT_EQ(::mkfifo((ssh + "/fifo.pub").c_str(), 0600), 0);

  auto keys = listSSHKeys(ssh);
  ASSERT_TRUE(keys);
  std::vector<std::string> names;
  // The plus sign marks an entry with a private key, which lets one comparison check names, order
  // and hasPrivate together.
  for (const sshKeyInfo& k : *keys) names.push_back(k.name + (k.hasPrivate ? "+" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"alone", "folder", "id_b+", "linked"}));
  // Index 2 is id_b. The path names the private key file, without ".pub".
  EXPECT_EQ((*keys)[2].path, ssh + "/id_b");
  // The blob is kept for comparisons inside the engine and must not appear in the JSON answer.
  EXPECT_EQ(json_fields::encodeValue((*keys)[2]).dump().find("blob"), std::string::npos);

  // The 201st key is left out.
  for (int i = 0; i < 205; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/k%03d.pub", i);
    testing::writeFile(ssh + name, line + "\n");
  }
  // The folder now holds 209 keys: the 4 from before and k000 to k204. In name order alone, folder
  // and id_b come first, so 197 places remain, k000 to k196. "linked" sorts after the k names and
  // drops out, which shows that the list is sorted before it is cut.
  auto many = listSSHKeys(ssh);
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), sshKeysListed);
  EXPECT_EQ(many->front().name, "alone");
  EXPECT_EQ(many->back().name, "k196");
}

TEST(keyRules, namesCommentsAndPassphrases) {
  struct nameRow {
    std::string name;
    bool valid;
  };
  // The length limit is 100, tried from both sides. The ".pub" rule looks at the end of the name,
  // so "id.pub" fails and "id.pubx" passes. The first character may be a digit but not a dot or a
  // hyphen.
  for (const nameRow& r : std::vector<nameRow>{{"id_ed25519", true},
                                               {"0work.key-2", true},
                                               {std::string(100, 'a'), true},
                                               {std::string(101, 'a'), false},
                                               {"", false},
                                               {".hidden", false},
                                               {"-dash", false},
                                               {"id.pub", false},
                                               {"id.pubx", true},
                                               {"a/b", false},
                                               {"with space", false},
                                               {"n\u00e4me", false}}) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(validKeyName(r.name), r.valid);
  }
  struct textRow {
    std::string text;
    bool comment, passphrase;
  };
  // Both rules refuse control characters, U+0085 among them, and bytes that are not UTF-8. They
  // differ in two ways: a comment must not end in a blank but a passphrase may, and a comment ends
  // at 200 bytes while a passphrase may have 1,023.
  for (const textRow& r : std::vector<textRow>{{"me@laptop", true, true},
                                               {"", true, true},
                                               {"tab\there", false, false},
                                               {"line\nbreak", false, false},
                                               {"trailing ", false, true},
                                               {"nel\u0085", false, false},
                                               {"\xff", false, false},
                                               {"blåbær", true, true},
                                               {std::string(200, 'x'), true, true},
                                               {std::string(201, 'x'), false, true},
                                               {std::string(1023, 'x'), false, true},
                                               {std::string(1024, 'x'), false, false}}) {
    // The trace is cut to 20 bytes so that a failing row of 1,024 characters does not flood the
    // output.
    SCOPED_TRACE(r.text.substr(0, 20));
    EXPECT_EQ(validKeyComment(r.text), r.comment);
    EXPECT_EQ(validPassphrase(r.text), r.passphrase);
  }
}

// The engine with HOME in a folder of the test, its standard error in a file.
class keysAPI : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test talks to an engine that
  // did not start.
  void SetUp() override { ASSERT_TRUE(engine.started()); }
  // Without a passphrase the field is left out of the request altogether, so these calls also
  // cover a request that lacks it.
  json create(const std::string& name, const std::string& comment, const std::string& passphrase = {}) {
    json rq{{"action", "ssh-key-create"}, {"name", name}, {"comment", comment}};
    if (!passphrase.empty()) rq["passphrase"] = passphrase;
    return engine.api(rq);
  }
  // With -y ssh-keygen derives the public key from the private one, which it can do only after
  // decrypting it, so exit status 0 means that the passphrase fits. An unencrypted key accepts the
  // empty one.
  bool unlocks(const std::string& name, const std::string& passphrase) {
    return runProgram({"ssh-keygen", "-y", "-P", passphrase, "-f", ssh + "/" + name}).status == 0;
  }

  // The order of the members matters: ssh and engine are initialised from the folders above them,
  // and destruction runs the other way, so the engine goes before the folders it uses.
  tempFolder home, data, logs;
  const std::string ssh = home / ".ssh";
  testing::engineProcess engine{data.path(), {}, environmentWith(currentEnvironment(), "HOME", home.path()),
                                false, logs / "stderr"};
};

TEST_F(keysAPI, createsPairsWithAndWithoutAPassphraseThatReachesNoFile) {
  // The .ssh folder does not exist yet; the answer still names it and holds an empty array, not
  // null and not an error.
  json empty = engine.api({{"action", "ssh-keys"}});
  EXPECT_EQ(empty.dump(), json({{"sshKeys", {{"folder", ssh}, {"keys", json::array()}}}}).dump());

  // The blanks around the comment are trimmed before the comment rule is applied, which would
  // refuse the trailing one.
  json plain = create("id_plain", "  me@laptop ");
  ASSERT_EQ(errorCode(plain), "none") << plain.dump();
  EXPECT_EQ(plain["sshKeys"]["created"]["name"], "id_plain");
  EXPECT_EQ(plain["sshKeys"]["created"]["comment"], "me@laptop");
  EXPECT_EQ(plain["sshKeys"]["created"]["fingerprint"], fingerprintByKeygen(ssh + "/id_plain.pub"));
  EXPECT_EQ(plain["sshKeys"]["keys"].size(), 1u);
  EXPECT_TRUE(unlocks("id_plain", ""));

  // A folder that others could read is made private.
  ASSERT_EQ(::chmod(ssh.c_str(), 0755), 0);
  const std::string secret = "correct horse \u00e6\u00f8\u00e5 battery";
  json locked = create("id_locked", "", secret);
  ASSERT_EQ(errorCode(locked), "none") << locked.dump();
  EXPECT_EQ(locked["sshKeys"]["keys"].size(), 2u);
  EXPECT_FALSE(locked["sshKeys"]["created"].contains("passphrase"));
  EXPECT_EQ(modeOf(ssh), 0700u);
  // id_plain was made before the folder was opened up, so this also checks that the second
  // creation left the modes of the first pair alone.
  for (const char* name : {"id_plain", "id_locked"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(modeOf(ssh + "/" + name), 0600u);
    EXPECT_EQ(modeOf(ssh + "/" + name + ".pub"), 0644u);
  }
  EXPECT_TRUE(unlocks("id_locked", secret));
  // The empty passphrase shows that the key is really encrypted, and the one with an extra
  // character that the passphrase was not cut or altered on its way to ssh-keygen.
  EXPECT_FALSE(unlocks("id_locked", ""));
  EXPECT_FALSE(unlocks("id_locked", secret + "x"));

  // The longest passphrase OpenSSH takes whole, and one byte more.
  const std::string longest(sshPassphraseLimit, 'p');
  ASSERT_EQ(errorCode(create("id_long", "", longest)), "none");
  EXPECT_TRUE(unlocks("id_long", longest));
  json tooLong = create("id_longer", "", longest + "p");
  // A bad passphrase is reported under the same code as a bad name, so the advice in "next" tells
  // them apart. The request is refused before any key file appears.
  EXPECT_EQ(errorCode(tooLong), "SSH_KEY_NAME");
  EXPECT_EQ(tooLong["error"]["next"], "Use at most 1,023 characters without line breaks or control characters.");
  EXPECT_NE(::access((ssh + "/id_longer").c_str(), F_OK), 0);

  // The three folders are the places this engine was given: its HOME, its data and its standard
  // error. The engine is still running here, so files that it would remove at its end are searched
  // too.
  for (const std::string& folder : {home.path(), data.path(), logs.path()}) {
    EXPECT_EQ(filesHolding(folder, secret), std::vector<std::string>{}) << folder;
    EXPECT_EQ(filesHolding(folder, longest), std::vector<std::string>{}) << folder;
  }
  EXPECT_EQ(keygenFolders(ssh), std::vector<std::string>{});
}

TEST_F(keysAPI, aKeyOfEitherNameThatExistsIsRefusedAndKeptByteForByte) {
  ASSERT_EQ(::mkdir(ssh.c_str(), 0700), 0);
  testing::writeFile(ssh + "/id_taken", "someone's private key\n", 0600);
  testing::writeFile(ssh + "/id_half.pub", "someone's public key\n", 0644);
  // The targets of these links do not exist, so a check that follows links would call the names
  // free. A name taken by a dangling link must count as taken.
  ASSERT_EQ(::symlink("/nonexistent/target", (ssh + "/id_dangling").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/target", (ssh + "/id_dangling2.pub").c_str()), 0);
  // A pair needs both names, so one occupied name is enough to refuse it: id_taken holds the
  // private one, id_half the public one.
  for (const char* name : {"id_taken", "id_half", "id_dangling", "id_dangling2"}) {
    SCOPED_TRACE(name);
    json answer = create(name, "");
    EXPECT_EQ(errorCode(answer), "SSH_KEY_EXISTS") << answer.dump();
    EXPECT_FALSE(answer.contains("sshKeys"));
  }
  EXPECT_EQ(testing::readFile(ssh + "/id_taken"), "someone's private key\n");
  EXPECT_EQ(testing::readFile(ssh + "/id_half.pub"), "someone's public key\n");
  // The free half of each pair must stay free, or the user's key would end up beside a foreign
  // one.
  EXPECT_NE(::access((ssh + "/id_taken.pub").c_str(), F_OK), 0);
  EXPECT_NE(::access((ssh + "/id_half").c_str(), F_OK), 0);
  EXPECT_EQ(keygenFolders(ssh), std::vector<std::string>{});

  for (const char* bad : {"id.pub", ".hidden"}) EXPECT_EQ(errorCode(create(bad, "")), "SSH_KEY_NAME") << bad;
  // "id_x" passes the rule for names, so it is the comment that decides this answer.
  EXPECT_EQ(create("id_x", "tab\tinside")["error"]["title"], "Choose a shorter comment");
}

// ssh-keygen stand-ins: one that fails, one that never ends, one that makes
// a pair as the real one does.
TEST(keyCreation, noTemporaryFolderOutlivesAFailedOrTimedOutKeygenNorAPassphraseThatWasNotGiven) {
  tempFolder t;
  const std::string ssh = t / ".ssh";
  // This one creates the file named by its fifth argument before it fails, so there can be partial
  // output to clear away.
  testing::writeFile(t / "failing", "#!/bin/sh\ntouch \"$5\"\nexit 1\n", 0755);
  // exec replaces the shell with sleep, so ending the child ends the sleep itself and leaves no
  // grandchild behind.
  testing::writeFile(t / "hanging", "#!/bin/sh\nexec sleep 60\n", 0755);
  keygenTool failing{t / "failing", CORVIDEL_ENGINE, sshKeygenTimeout};
  keygenTool hanging{t / "hanging", CORVIDEL_ENGINE, std::chrono::milliseconds(300)};
  // A helper that answers nothing: ssh-keygen then reads two empty
  // passphrases and would make a key without one.
  keygenTool silent{"ssh-keygen", "/bin/false", sshKeygenTimeout};
  keygenTool missing{t / "no-such-keygen", CORVIDEL_ENGINE, sshKeygenTimeout};
  struct caseRow {
    std::string name;
    keygenTool tool;
    std::string passphrase;
    std::string title;
  };
  const std::string failed = "The key pair could not be created";
  // Each row asks for the same name in the same folder. A row that left id_new behind would
  // therefore spoil its own checks and those of the rows after it.
  for (const caseRow& row : std::vector<caseRow>{{"exit status", failing, "", failed},
                                                 {"time limit", hanging, "", failed},
                                                 {"no passphrase given", silent, "secret", failed},
                                                 {"no program", missing, "", "OpenSSH ssh-keygen is required"}}) {
    SCOPED_TRACE(row.name);
    auto started = std::chrono::steady_clock::now();
    auto k = createSSHKey(context(), ssh, "id_new", "", row.passphrase, row.tool);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.failure().code, "SSH_KEYGEN_FAILED");
    EXPECT_EQ(k.failure().title, row.title);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Listing the folder also needs .ssh to exist, so even a failed creation has made it by now.
    EXPECT_EQ(keygenFolders(ssh), std::vector<std::string>{});
    EXPECT_NE(::access((ssh + "/id_new").c_str(), F_OK), 0);
    EXPECT_NE(::access((ssh + "/id_new.pub").c_str(), F_OK), 0);
  }
  // The same helper with a real one: the key is made and locked.
  keygenTool real{"ssh-keygen", CORVIDEL_ENGINE, sshKeygenTimeout};
  // The name is still free after four failures, so the same call now succeeds.
  ASSERT_TRUE(createSSHKey(context(), ssh, "id_new", "", "secret", real));
  EXPECT_EQ(runProgram({"ssh-keygen", "-y", "-P", "secret", "-f", ssh + "/id_new"}).status, 0);
}

TEST(keyCreation, placingAFileNeverReplacesOneWithOrWithoutHardLinks) {
  // Without hard links (a file system that has none refuses them) the file
  // is renamed into place, and still never over another.
  for (bool links : {true, false}) {
    SCOPED_TRACE(links);
    tempFolder t;
    testing::writeFile(t / "from", "new");
    testing::writeFile(t / "other", "other");
    testing::writeFile(t / "there", "old");
    auto root = rooted::open(t.path());
    ASSERT_TRUE(root);
    // With -1 no system call is refused; otherwise linkat fails with EPERM, as on a file system
    // without hard links. The number returned tells which step went wrong: 1 when the occupied
    // name was not refused with EEXIST, 2 when the free name could not be filled.
    int status = testing::withSyscallRefused(links ? -1 : SYS_linkat, EPERM, [&] {
      auto e = placeKeyFile(root->fd(), "other", root->fd(), "there");
      if (!e || !e->is(EEXIST) || placeProblem(*e).code != "SSH_KEY_EXISTS") return 1;
      if (placeKeyFile(root->fd(), "from", root->fd(), "fresh")) return 2;
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testing::readFile(t / "there"), "old");
    // A refused placement must leave its source where it was, so that nothing is lost.
    EXPECT_EQ(testing::readFile(t / "other"), "other");
    EXPECT_EQ(testing::readFile(t / "fresh"), "new");
    EXPECT_EQ(::access((t / "from").c_str(), F_OK) == 0, links) << "linked: the first name stays; renamed: it goes";
  }
}

}  // namespace
}  // namespace corvidel
