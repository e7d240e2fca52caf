/*
 * Notes each copied file during a transfer, then compares the SHA-256 of both sides and puts the
 * outcome into the transfer's answer. The verifier travels inside the context: withVerifier stores
 * it, and noteCopied, verifyCopied and applyVerifier look it up and do nothing when there is none.
 * They must run in that order. The server's digest comes from a remoteHasher: the SFTP one goes
 * through hashSFTPContent, the FTP one asks the server with HASH or XSHA256. A file that cannot be
 * compared is either skipped with a reason or ends the verification with a problem.
 */
#include "transfer/verifier.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <thread>

#include "core/ascii.hpp"
#include "core/paths.hpp"
#include "ftp/ftp.hpp"
#include "ftp/ftp_reply.hpp"
#include "ssh/sftp.hpp"
#include "system/file_io.hpp"
#include "system/rooted.hpp"
#include "transfer/content_digest.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

namespace {

// The key of the verifier among a context's values: the address of this tag.
const char verifyKey = 0;

constexpr std::string_view verifyStage = "Verify transfer";

problem stopped(const context& ctx) {
  auto why = ctx.err();
  return explain(verifyStage, why ? *why : error::cancelled());
}

std::string replyText(int code) { return std::to_string(code); }

// SHA-256 is 32 bytes, so 64 hexadecimal characters. The exact length tells a digest from a byte
// count or a short name in the same reply.
bool hexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Runs of whitespace give no empty fields: " a  b " yields "a" and "b".
std::vector<std::string> fieldsOf(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace


// Only whole multiples are shortened: 2147483648 gives "2 GiB", 1610612736 stays "1610612736
// bytes".
std::string formatGiB(std::uint64_t n) {
  constexpr std::uint64_t gib = 1ull << 30;
  if (n >= gib && n % gib == 0) return std::to_string(n / gib) + " GiB";
  return std::to_string(n) + " bytes";
}

// The lock covers files_ alone. The results are written without it, so verify and apply must not
// overlap.
void transferVerifier::note(verifiedFile f) {
  std::lock_guard lock(mu_);
  files_.push_back(std::move(f));
}

// Returns a problem only when the verification could not be finished. Mismatches and skips are
// collected in result_ and missing_ for apply to report.
std::optional<problem> transferVerifier::verify(const context& ctx, const remoteHasher& hasher) {
  std::vector<verifiedFile> files;
  {
    std::lock_guard lock(mu_);
    // Taking the list out keeps the lock short while hashing runs, and a second call sees only
    // files noted since.
    files.swap(files_);
  }
  // The order decides which files fit the size limit and how names are listed, so it must not
  // depend on which copy finished first.
  std::sort(files.begin(), files.end(), [](const verifiedFile& a, const verifiedFile& b) { return a.name < b.name; });
  // Set before the first file, so apply also reports the partial counts of a run that stopped.
  ran_ = true;
  progress.setVerifying(true);
  // Clears the verifying state on every return below.
  struct clear {
    transferProgress& p;
    ~clear() { p.setVerifying(false); }
  } clearing{progress};

  std::uint64_t budget = 0;
  bool tooLarge = false;
  for (const verifiedFile& f : files) {
    if (ctx.done()) return stopped(ctx);
    auto seen = lstatPath(f.local);
    // A local copy that is gone or no longer a regular file is a mismatch without any hashing.
    // Only ENOENT also lists it as missing.
    if (!seen || !S_ISREG(seen->st_mode) || seen->st_size < 0) {
      if (!seen && seen.failure().is(ENOENT)) missing_.push_back(f.name);
      result_.mismatched.push_back(f.name);
      continue;
    }
    const struct stat& st = *seen;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // budget never exceeds the limit, so the subtraction cannot wrap, while budget + size could.
    // With a limit of 100 and 70 used, a file of 30 fits and one of 31 is skipped; a smaller one
    // after it may still fit.
    if (size > verifyJobLimit - budget) {
      ++result_.skipped;
      tooLarge = true;
      continue;
    }
    // The server goes first: if it skips or fails, the local file need not be read.
    remoteDigest server = hasher(ctx, f.remote);
    std::optional<problem> fault = server.fault;
    std::string local;
    if (!server.skip && !server.fault) {
      auto digest = hashLocalFile(ctx, f.local);
      if (digest) local = *digest;
      else fault = digest.failure();
    }
    // Comes before the results are judged, because a stop can itself cause a hashing fault and
    // should be reported as a stop.
    if (ctx.done()) return stopped(ctx);
    if (server.skip) {
      ++result_.skipped;
      // The first skip gives the reason for the whole answer; later ones only raise the count.
      if (result_.reason.empty()) {
        result_.reason = server.skip->reason;
        result_.reasonCode = server.skip->code;
        result_.detail = server.skip->detail;
      }
    } else if (fault && fault->code == "CONTENT_CHANGED") {
      // Content that changed or vanished is a finding about this file, so it counts as checked and
      // the loop goes on.
      ++result_.checked;
      if (server.missing) missing_.push_back(f.name);
      result_.mismatched.push_back(f.name);
    } else if (fault) {
      // Any other fault ends the verification here, leaving the remaining files unchecked.
      problem p = *fault;
      p.noRetry = true;
      p.next += " The transfer finished, but " + f.name + " could not be verified. Check the file before using it.";
      return p;
    } else {
      ++result_.checked;
      // A plain text comparison, so both digests need the same letter case; ftpDigest lowers the
      // server's for this.
      if (local == server.digest) ++result_.matched;
      else result_.mismatched.push_back(f.name);
    }
    progress.touch();
    // Files the server skipped use up the limit as well.
    budget += size;
  }
  // A reason given by the server wins over the size limit.
  if (tooLarge && result_.reason.empty()) {
    const std::string limit = formatGiB(verifyJobLimit);
    result_.reason = "Some files were too large to verify: at most " + limit + " are verified per transfer.";
    result_.reasonCode = "VERIFY_TOO_LARGE";
    result_.detail = {{"limit", limit}};
  }
  return std::nullopt;
}

void transferVerifier::apply(transferAnswer& answer) const {
  if (!ran_) return;
  answer.verify = result_;  // mismatched is [] when nothing differs
  // A mismatch replaces a warning but never a real error, which explains more than the differing
  // files do.
  if (!result_.mismatched.empty() && (!answer.error || answer.error->warning)) {
    auto joined = [](const std::vector<std::string>& list) {
      std::string names;
      for (const std::string& n : list) names += (names.empty() ? "" : ", ") + n;
      return names;
    };
    const std::string at = answer.destination.empty() ? "" : " at " + answer.destination;
    std::string next = "SHA-256 differs for: " + joined(result_.mismatched) + ".";
    // Files are said to be kept only where they are.
    if (missing_.empty()) {
      next += " The transferred files were kept" + at + ".";
    } else {
      next += " Not found after the transfer: " + joined(missing_) + ".";
      // Every name in missing_ is also in mismatched, so equal sizes mean that no differing file
      // is left to be called kept.
      if (missing_.size() < result_.mismatched.size()) next += " The other files were kept" + at + ".";
    }
    next += " Check them before using them, then transfer them again.";
    problem p = issue(std::string(verifyStage), "VERIFY_MISMATCH", "The copy does not match the source", next);
    p.noRetry = true;
    answer.error = p;
  } else if (result_.skipped > 0 && !answer.error) {
    // Skips only warn, and only when the answer has no problem yet. With 3 files checked and 1
    // skipped the title says "Some files", with none checked it says the transfer.
    problem p = issue(std::string(verifyStage), "VERIFY_SKIPPED",
                      result_.checked > 0 ? "Some files were not verified" : "The transfer was not verified",
                      result_.reason);
    p.warning = true;
    answer.error = p;
  }
}

// Each call makes a fresh verifier, found only through the returned context and those derived from
// it.
context withVerifier(const context& ctx, transferProgress& progress) {
  return withVerifyTick(ctx.withValue(&verifyKey, std::make_shared<transferVerifier>(progress)), progress);
}

std::shared_ptr<transferVerifier> verifierOf(const context& ctx) { return ctx.value<transferVerifier>(&verifyKey); }

void noteCopied(const context& ctx, const std::string& name, const std::string& local, const std::string& remote) {
  if (auto v = verifierOf(ctx)) v->note({name, local, remote});
}

std::optional<problem> verifyCopied(const context& ctx, const remoteHasher& hasher) {
  auto v = verifierOf(ctx);
  if (!v) return std::nullopt;
  return v->verify(ctx, hasher);
}

void applyVerifier(const context& ctx, transferAnswer& answer) {
  if (auto v = verifierOf(ctx)) v->apply(answer);
}

// Anything but a regular file gives contentChanged, which verify counts as a mismatch rather than
// a failure.
result<std::string> hashLocalFile(const context& ctx, const std::string& path) {
  auto seen = lstatPath(path);
  if (!seen || !S_ISREG(seen->st_mode) || seen->st_size < 0) return contentChanged();
  const struct stat& st = *seen;
  auto root = rooted::open(folderOf(path));
  if (!root) return explain("Verify local file", root.failure());
  entry e;
  e.name = baseName(path);
  e.path = path;
  e.kind = "file";
  e.sizeKnown = true;
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.modified = st.st_mtim.tv_sec;
  return hashLocalContent(ctx, *root, e);
}

// The hasher keeps a reference to the session, which must outlive it.
remoteHasher sftpRemoteHasher(wire& w) {
  return [&w](const context& ctx, const std::string& serverPath) -> remoteDigest {
    const std::string path = cleanPath(serverPath);
    auto st = w.stat(path);
    if (!st) {
      // The last field marks the file as missing, so the answer says it was not found. Other stat
      // failures become faults that end the verification.
      if (st.failure().type() == error::kind::sftpStatus && st.failure().number() == sftp::statusNoSuchFile)
        return {{}, std::nullopt, contentChanged(), true};
      return {{}, std::nullopt, explain("Verify server file", st.failure())};
    }
    if (st->kind() != "file" || !st->sizeKnown) return {{}, std::nullopt, contentChanged()};
    entry e;
    e.name = baseName(path);
    e.path = path;
    e.kind = "file";
    e.sizeKnown = true;
    e.size = st->size;
    e.modified = st->modified;
    auto digest = hashSFTPContent(ctx, w, folderOf(path), e);
    if (!digest) return {{}, std::nullopt, digest.failure()};
    return {*digest, std::nullopt, std::nullopt};
  };
}

// HASH is preferred, but only if it offers SHA-256; otherwise XSHA256 is tried before giving up.
ftpHashChoice ftpHashSupport(const ftpClient& c) {
  const auto& features = c.features();
  if (!features)
    return {{}, verifySkip{"VERIFY_NO_FEAT",
                           "This server does not list its features (FEAT), so it offers neither HASH nor XSHA256 for "
                           "checking files. Use SFTP to verify transfers.",
                           {}}};
  if (auto it = features->find("HASH"); it != features->end()) {
    std::string_view params = it->second;
    while (!params.empty()) {
      const auto semi = params.find(';');
      std::string one = asciiUpper(trimSpace(params.substr(0, semi)));
      // The star marks the algorithm currently selected. From "SHA-1;SHA-256*;MD5" the second part
      // becomes "SHA-256" and matches; with the star it would not.
      if (!one.empty() && one.back() == '*') one.pop_back();
      if (one == "SHA-256") return {"HASH", std::nullopt};
      if (semi == std::string_view::npos) break;
      params.remove_prefix(semi + 1);
    }
  }
  if (features->count("XSHA256")) return {"XSHA256", std::nullopt};
  return {{}, verifySkip{"VERIFY_NO_HASH",
                         "This server supports neither HASH with SHA-256 nor XSHA256, so it cannot verify transfers. "
                         "Use SFTP to verify transfers.",
                         {}}};
}

ftpHashReply ftpHashCommand(const context& ctx, ftpClient& c, const std::string& command, transferProgress& progress) {
  ftpHashReply out;
  if (auto e = ctx.err()) {
    out.err = *e;
    return out;
  }
  // A line break in a file name would end the command and start another one. The length of 3 is
  // given because the literal would otherwise stop at its NUL.
  if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    out.err = error::text("invalid FTP argument");
    return out;
  }
  // A server may hash a large file for minutes: the progress stays alive.
  context ticking = ctx.withCancel();
  std::jthread ticker([&progress, ticking] {
    while (!ticking.waitFor(std::chrono::seconds(1))) progress.touch();
  });
  // An end of the context ends the wait and closes the control connection.
  ftpReply r = c.command(ctx, command, ftpHashTimeout);
  // Must precede the join: the ticker leaves its loop only when its context ends.
  ticking.cancel();
  ticker.join();
  out.code = r.code;
  out.line = r.lines.empty() ? std::string() : r.text();
  out.err = r.err;
  return out;
}

// An empty result means unreadable. For "SHA-256 0-49 <digest> name" only the third field is
// tried, so a name that looks like a digest is not taken; an XSHA256 reply yields its first field
// of digest form.
std::string ftpDigest(const std::string& line, bool isHash) {
  std::vector<std::string> fields = fieldsOf(line);
  if (isHash) {
    if (fields.size() < 3 || asciiUpper(fields[0]) != "SHA-256") return {};
    fields = {fields[2]};
  }
  for (const std::string& f : fields)
    if (hexDigest(f)) return asciiLower(f);
  return {};
}

remoteHasher ftpRemoteHasher(ftpClient& c, transferProgress& progress) {
  struct chosen {
    ftpHashChoice choice;
    bool optsSent = false;
    std::optional<verifySkip> refused;
  };
  // Copies of the returned function share this state, so the choice and a refusal hold for the
  // whole session. Features are read once here and must be known by now.
  auto state = std::make_shared<chosen>();
  state->choice = ftpHashSupport(c);
  return [&c, &progress, state](const context& ctx, const std::string& serverPath) -> remoteDigest {
    if (state->choice.skip) return {{}, state->choice.skip, std::nullopt};
    if (state->refused) return {{}, state->refused, std::nullopt};
    const bool isHash = state->choice.command == "HASH";
    if (isHash && !state->optsSent) {
      // Set before sending, so the option goes out at most once.
      state->optsSent = true;
      ftpReply r = c.command(ctx, "OPTS HASH SHA-256");
      if (r.err) return {{}, std::nullopt, ftpProblem(verifyStage, r.code, r.err)};
      if (r.code != 200) {
        // A refusal is remembered and every later file is skipped without another command.
        state->refused = verifySkip{"VERIFY_HASH_REFUSED",
                                    "The server refused to select SHA-256 for HASH (reply " + replyText(r.code) + ").",
                                    {{"reply", replyText(r.code)}}};
        return {{}, state->refused, std::nullopt};
      }
    }
    ftpHashReply r = ftpHashCommand(ctx, c, state->choice.command + " " + serverPath, progress);
    if (r.err) {
      // When the context ended, the command's error is only its consequence, so the stop is
      // reported.
      if (ctx.done()) return {{}, std::nullopt, stopped(ctx)};
      return {{}, std::nullopt, ftpProblem(verifyStage, r.code, r.err)};
    }
    // HASH answers 213; the older X commands answer 250 on ProFTPD and
    // most servers that have them.
    if (r.code == 213 || (!isHash && r.code == 250)) {
      std::string digest = ftpDigest(r.line, isHash);
      if (digest.empty()) return {{}, verifySkip{"VERIFY_HASH_UNREADABLE", "The server's hash reply could not be read.", {}}, std::nullopt};
      return {digest, std::nullopt, std::nullopt};
    }
    // Unlike a refused option, this skips one file only: after a reply such as 550 the next file
    // is still asked for.
    const std::string name = baseName(serverPath);
    return {{},
            verifySkip{"VERIFY_HASH_FAILED",
                       "The server did not hash " + name + " (reply " + replyText(r.code) + ").",
                       {{"name", name}, {"reply", replyText(r.code)}}},
            std::nullopt};
  };
}

}  // namespace corvidel
