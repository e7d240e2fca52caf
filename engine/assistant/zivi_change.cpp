/*
 * Reads, compares and saves one suggested rewrite of a text file, on this computer or on an SFTP
 * server, without letting the suggestion overwrite lines whose secrets were masked. A request is
 * validated and then goes to a read, a diff or a save. These steps share no state here: the caller
 * gets the hash from the read and sends it back, and diff and save read the file again and stop
 * with a conflict if the hash differs. A save then checks the proposal against the masked lines
 * before it writes. A server save goes through a private local copy and reads the server file once
 * more before it is replaced.
 */
#include "assistant/zivi_change.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "assistant/secrets_scan.hpp"
#include "assistant/zivi_files.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "files/file_actions.hpp"
#include "files/snapshot.hpp"
#include "ssh/ssh.hpp"
#include "system/atomic_file.hpp"
#include "system/file_io.hpp"
#include "tools/remote_edit.hpp"
#include "tools/text_edit.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/stall_watch.hpp"

namespace corvidel {

namespace {

// A server file is read within this long, from sign-in to its last READ.
constexpr std::chrono::seconds readSessionLimit{25};
// A server save's session, upload included.
constexpr std::chrono::seconds saveLimit{300};

problem stageIssue(const char* code, const char* title, const char* next) {
  return issue(std::string(ziviChangeStage), code, title, next);
}

problem saveStalled(std::chrono::milliseconds limit) {
  return issue(std::string(ziviChangeStage), "TRANSFER_STALLED", "Saving the change stopped making progress",
               "No data moved for " + describeDuration(limit) +
                   ". Check the file on the server, then show the change again from Zivi's answer. An unfinished "
                   "save may leave a temporary file beside the file.");
}

// Used for both the local and the server snapshot, so the two sides share one size limit and the
// same problems for a non-file and for a file that is too large.
snapshotRules changeRules() {
  snapshotRules rules;
  rules.stage = std::string(ziviChangeStage);
  rules.limit = textEditLimit;
  rules.notFile = ziviFileNotFile;
  rules.tooLarge = textTooLarge;
  return rules;
}

// Upper-case hex digits are refused, because the hash is later compared as a plain string and
// would never equal a lower-case one.
bool sha256Text(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The file as it is now: its decoded document and its modification time.
struct original {
  textDocument doc;
  std::int64_t modified = 0;
};

result<original> readOriginal(const ziviChangePlace& place, const context& ctx, const ziviChangeInput& in) {
  std::string bytes;
  std::int64_t modified = 0;
  if (in.side == "local") {
    auto read = readLocalSnapshot(in.item.path, in.item.name, changeRules());
    if (!read) return read.takeFailure();
    bytes = std::move(*read);
    // The snapshot gives only the bytes, so the modification time takes a separate lstat, which
    // describes the path itself and not the target of a link.
    const std::string path = joinPath(in.item.path, in.item.name);
    auto st = lstatPath(path);
    if (!st) return explain(ziviChangeStage, error::system(st.failure().number(), "lstat " + path));
    modified = microsOf(*st);
  } else {
    // The session returns nothing but a problem, so the callback leaves the bytes and the time in
    // the captured locals.
    auto p = openSession(place.servers.ssh, ctx, withHeldPassword(place.servers.conns, in.item.profile),
                         readSessionLimit, false, [&](wire& w) -> std::optional<problem> {
                           auto read = readSFTPText(w, joinPath(in.item.path, in.item.name));
                           if (!read) return read.takeFailure();
                           bytes = std::move(read->bytes);
                           modified = read->modified;
                           return std::nullopt;
                         });
    if (p) return *p;
  }
  auto doc = decodeText(bytes);
  if (!doc) return doc.takeFailure();
  return original{std::move(*doc), modified};
}

// Fills just what the document and its time can tell. Callers add the text, the mask, the secrets
// flag or the saved flag themselves.
ziviChange describe(const textDocument& doc, std::int64_t modified) {
  ziviChange c;
  c.sha256 = doc.sha256;
  c.size = doc.size;
  c.modified = modified;
  c.lineEnding = doc.lineEnding;
  c.bom = doc.bom;
  return c;
}

problem secretsProblem() {
  problem p = stageIssue("ZIVI_CHANGE_SECRETS", "The change touches lines with hidden secrets",
                         "Nothing was saved. Zivi only saw \xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2 in those "
                         "lines, so Corvidel never writes her version of them. Fix them yourself in the editor.");
  // Sending the same text again for the same file would touch the same lines and be refused again.
  p.noRetry = true;
  return p;
}

result<ziviChangeAnswer> readAction(const ziviChangePlace& place, const context& ctx, const ziviChangeInput& in) {
  auto now = readOriginal(place, ctx, in);
  if (!now) return now.takeFailure();
  ziviChangeAnswer a;
  a.change = describe(now->doc, now->modified);
  auto [masked, lines] = ziviChangeMask(in.item.name, now->doc.text);
  // The answer holds the full text next to its masked form, so this field still contains the
  // secrets.
  a.change.text = now->doc.text;
  a.change.masked = std::move(masked);
  a.change.maskedLines = std::move(lines);
  return a;
}

result<ziviChangeAnswer> diffAction(const ziviChangePlace& place, const context& ctx, const ziviChangeInput& in) {
  auto now = readOriginal(place, ctx, in);
  if (!now) return now.takeFailure();
  if (now->doc.sha256 != in.expectSha256)
    return ziviChangeConflict(in.side == "remote", now->doc.size, now->modified, in);
  const std::string proposed = ziviChangeNormalise(in.text);
  auto diff = compareText(ctx, now->doc.text, proposed);
  if (!diff) return diff.takeFailure();
  ziviChangeAnswer a;
  a.change = describe(now->doc, now->modified);
  // Here a touched secret only sets a flag and the diff is still shown. The save works it out
  // again and refuses.
  a.change.secrets = ziviChangeTouchesSecrets(ctx, in.item.name, now->doc.text, proposed);
  // The comparison runs on the real text and the mask is laid over the result. With the mask
  // applied first, a proposed "KEY=••••" would equal the masked line and the diff would show no
  // change where a secret is about to be lost.
  ziviChangeMaskDiff(*diff, in.item.name, now->doc.text);
  a.diff = std::move(*diff);
  return a;
}

result<ziviChangeAnswer> applyLocal(const context& ctx, const ziviChangeInput& in) {
  textDocument doc;
  std::int64_t modified = 0;
  {
    // The inner scope releases the root handle before the write below begins.
    auto root = localTextRoot(in.item.path, in.item.name);
    if (!root) return root.takeFailure();
    auto read = readRootText(*root, in.item.name);
    if (!read) {
      problem p = read.takeFailure();
      // A file that has vanished since the caller saw it is reported as a conflict with the
      // missing flag, not as a plain read error. Other failures pass through unchanged.
      if (p.code != "LOCAL_PATH_NOT_FOUND") return p;
      localChange c;
      c.openedModified = in.expectModified;
      c.openedSize = in.expectSize;
      c.missing = true;
      return localChangedProblem(c);
    }
    doc = std::move(read->doc);
    modified = microsOf(read->info);
  }
  // This check comes before the secrets check, so that the masked lines are worked out on the same
  // text the caller was shown.
  if (doc.sha256 != in.expectSha256) return ziviChangeConflict(false, doc.size, modified, in);
  const std::string proposed = ziviChangeNormalise(in.text);
  if (ziviChangeTouchesSecrets(ctx, in.item.name, doc.text, proposed)) return secretsProblem();
  textSave save;
  save.path = in.item.path;
  save.name = in.item.name;
  save.text = proposed;
  save.bom = doc.bom;
  save.lineEnding = doc.lineEnding;
  // Time and size come from the read above, not from the caller. A file whose time has moved but
  // whose bytes still have the expected hash can therefore be saved.
  save.expect = textExpectation{modified, doc.size, in.expectSha256, false};
  auto written = localTextWrite(save);
  if (!written) return written.takeFailure();
  ziviChangeAnswer a;
  a.change = describe(*written, written->modified);
  a.change.saved = true;
  return a;
}

// The save over one session: read and check, write the local copy, upload
// with a last check of the server file just before it is replaced.
std::optional<problem> applySFTP(const ziviChangePlace& place, const context& ctx, wire& w, const std::string& folder,
                                 const ziviChangeInput& in, ziviChange& out, transferProgress& progress) {
  const std::string path = joinPath(in.item.path, in.item.name);
  auto read = readSFTPText(w, path);
  if (!read) {
    problem p = read.takeFailure();
    // As on the local side, a missing file becomes a conflict. The size the caller expected is
    // raised to zero if it is negative.
    if (p.code != "SFTP_PATH_NOT_FOUND") return p;
    editConflict c;
    c.openedModified = in.expectModified;
    c.openedSize = std::max<std::int64_t>(in.expectSize, 0);
    c.missing = true;
    return serverChangedProblem(c);
  }
  auto doc = decodeText(read->bytes);
  if (!doc) return doc.takeFailure();
  if (doc->sha256 != in.expectSha256) return ziviChangeConflict(true, doc->size, read->modified, in);
  const std::string proposed = ziviChangeNormalise(in.text);
  if (ziviChangeTouchesSecrets(ctx, in.item.name, doc->text, proposed)) return secretsProblem();
  // Encoding puts back the byte-order mark and line ending the file had. It comes before the local
  // copy is created, so a failure here leaves no file behind.
  auto bytes = encodeText(proposed, doc->bom, doc->lineEnding);
  if (!bytes) return bytes.takeFailure();

  // The copy bears the server file's own name because the upload is given only a target folder.
  // The path it reports is compared with the wanted one below.
  const std::string local = joinPath(folder, in.item.name);
  {
    // O_EXCL refuses a name that already exists, and mode 0600 keeps the copy, which may hold
    // secrets in plain text, to this user.
    auto fd = openPath(local, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!fd) return explain("Prepare local copy", error::system(fd.failure().number(), "create " + local));
    if (auto e = writeAll(fd->get(), *bytes, "write " + local)) return explain("Prepare local copy", *e);
    // Closing is checked too, because some file systems report a failed write only then.
    if (auto e = closeFile(std::move(*fd)))
      return explain("Prepare local copy", error::system(e->number(), "close " + local));
  }

  transferOptions o;
  o.ctx = ctx;
  // The target is expected to exist, so overwriting must be allowed. The hash check in
  // beforePublish is what protects an edit made by someone else during the upload.
  o.overwrite = true;
  o.beforePublish = [&](const std::string&) -> std::optional<problem> {
    if (place.beforePublishCheck) place.beforePublishCheck();
    auto again = readSFTPText(w, path);
    if (!again) return again.takeFailure();
    // This hashes the raw bytes while the first check used the document's hash. Both are held
    // against the same expected value, so the document's hash has to stay the hash of the
    // undecoded bytes.
    if (hashBytes(again->bytes) != in.expectSha256)
      return ziviChangeConflict(true, static_cast<std::int64_t>(again->bytes.size()), again->modified, in);
    return std::nullopt;
  };
  copied put = uploadWith(w, local, folderOf(path), &progress, o);
  // A fault marked as a warning does not end the save; the path and stat checks below still run.
  if (put.fault && !put.fault->warning) return put.fault;
  if (put.path != path) return editUnsafePath();
  auto after = w.stat(path);
  if (!after) return explain("Check server file", after.failure());
  // The old document supplies the line ending and byte-order mark, which the encoding kept. Its
  // hash and size belong to the replaced content, so both are overwritten next.
  out = describe(*doc, after->modified);
  out.sha256 = hashBytes(*bytes);
  out.size = static_cast<std::int64_t>(after->size);
  out.saved = true;
  return std::nullopt;
}

result<ziviChangeAnswer> applyRemote(const ziviChangePlace& place, const context& ctx, const ziviChangeInput& in) {
  // The server file's name is about to become a local file name, so it has to be acceptable here
  // as well.
  if (!editLocalName(in.item.name)) return editNameUnsupported();
  checkedProfile account = checked(in.item.profile);
  if (account.fault) return *account.fault;
  auto root = prepareEditRoot(place.data);
  if (!root) return explain("Prepare local copy", root.failure());
  auto token = randomToken();
  if (!token) return explain("Prepare local copy", token.failure());
  // A random folder for each save keeps two saves of files with the same name apart.
  const std::string folder = joinPath(*root, token->substr(0, 32));
  if (auto e = mkdirPath(folder, 0700))
    return explain("Prepare local copy", error::system(e->number(), "mkdir " + folder));

  // From here to the removal of the folder there is no early return. One added in between would
  // leave the plain-text copy on disk.
  context limited = ctx.withTimeout(saveLimit);
  if (place.bandwidth)
    if (auto scope = place.bandwidth()) limited = withBandwidthScope(limited, std::move(scope));
  // A server that stops answering ends the save after the stall limit.
  watchedWork save(limited, place.stall);
  ziviChangeAnswer a;
  auto p = openSession(place.servers.ssh, save.ctx(), withHeldPassword(place.servers.conns, account.value), saveLimit,
                       false, [&](wire& w) {
                         return applySFTP(place, save.ctx(), w, folder, in, a.change, save.progress());
                       });
  // Taken before the cancel below, so nothing the cancel sets off can be mistaken for a stall.
  const bool stalled = save.stalled();
  limited.cancel();
  (void)removeEditDir(place.data, folder);
  // A stall replaces whatever problem the broken session reported. If the session ended without a
  // problem, the save counts as done even when the stall flag is set.
  if (p && stalled) return saveStalled(place.stall);
  if (p) return *p;
  return a;
}

}  // namespace

result<sftpText> readSFTPText(wire& w, const std::string& path) {
  auto read = readSFTPSnapshot(w, path, changeRules());
  if (!read) return read.takeFailure();
  auto attrs = w.stat(path);
  if (!attrs) return explain(ziviChangeStage, attrs.failure());
  return sftpText{std::move(*read), attrs->modified};
}

// Returns the masked text and the 1-based numbers of its hidden lines, sorted and without
// duplicates. A blocked file gives an empty text and lists all of its lines.
std::pair<std::string, std::vector<std::int64_t>> ziviChangeMask(std::string_view name, std::string_view text) {
  std::vector<std::int64_t> lines;
  if (!secretsBlocked(name, text).empty()) {
    for (std::int64_t i = 1; i <= ziviLineCount(text); ++i) lines.push_back(i);
    return {std::string(), lines};
  }
  secretScan scan = scanSecrets(name, text);
  for (const secretFinding& f : scan.findings) lines.push_back(f.line);
  const auto before = ziviLines(text);
  const auto after = ziviLines(scan.masked);
  for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i)
    if (before[i] != after[i]) lines.push_back(static_cast<std::int64_t>(i + 1));
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return {std::move(scan.masked), lines};
}

// Turns CRLF and a lone CR into LF: "a\r\nb\rc" becomes "a\nb\nc". The LF after a CR is skipped,
// otherwise CRLF would give two breaks.
std::string ziviChangeNormalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// True when the proposal changes or removes a masked line, or brings the mask itself into a new or
// changed line. The masked lines are computed from the file's text on each call, not taken from
// the caller.
bool ziviChangeTouchesSecrets(const context& ctx, std::string_view name, std::string_view fileText,
                              std::string_view proposed) {
  const auto masked = ziviChangeMask(name, fileText).second;
  const auto a = splitLines(fileText);
  const auto b = splitLines(proposed);
  const lineFlags flags = diffLines(ctx, a, b, diffWorkLimit);
  // Without a usable diff nobody can tell which lines changed, so the answer leans to refusal: one
  // masked line in the file or one mask in the proposal is enough.
  if (flags.err) return !masked.empty() || proposed.find(ziviChangeMaskText) != std::string_view::npos;
  for (std::int64_t line : masked) {
    const auto i = static_cast<std::size_t>(line - 1);
    if (i < flags.removed.size() && flags.removed[i]) return true;
  }
  // This catches a mask copied to a line that held no secret. Bullets that already stood in the
  // file and are left alone are not flagged, because their line is not added.
  for (std::size_t i = 0; i < b.size() && i < flags.added.size(); ++i)
    if (flags.added[i] && b[i].find(ziviChangeMaskText) != std::string_view::npos) return true;
  return false;
}

problem ziviChangeConflict(bool server, std::int64_t size, std::int64_t modified, const ziviChangeInput& in) {
  if (server) {
    editConflict c;
    c.openedModified = in.expectModified;
    c.currentModified = modified;
    c.openedSize = std::max<std::int64_t>(in.expectSize, 0);
    c.currentSize = std::max<std::int64_t>(size, 0);
    return serverChangedProblem(c);
  }
  localChange c;
  c.openedModified = in.expectModified;
  c.currentModified = modified;
  c.openedSize = in.expectSize;
  c.currentSize = size;
  return localChangedProblem(c);
}

void ziviChangeMaskDiff(textDiff& diff, std::string_view name, std::string_view fileText) {
  auto [masked, lines] = ziviChangeMask(name, fileText);
  if (lines.empty()) return;
  const std::set<std::int64_t> hidden(lines.begin(), lines.end());
  const auto maskedLines = ziviLines(masked);
  for (diffHunk& h : diff.hunks)
    for (diffLine& l : h.lines) {
      // Added lines are the proposal's own text and stay as they are. Removed and unchanged lines
      // come from the file, and their local number tells whether they are hidden.
      if (l.op == "+" || !hidden.contains(l.local)) continue;
      const auto i = static_cast<std::size_t>(l.local - 1);
      // A blocked file has an empty masked text, so lines past its end get the bare mask instead.
      l.text = i < maskedLines.size() ? std::string(lineBreak(maskedLines[i]).first) : std::string(ziviChangeMaskText);
    }
}

result<ziviChangeAnswer> ziviChangeRequest(const ziviChangePlace& place, const context& ctx,
                                           const ziviChangeInput& given) {
  // Works on a copy, because the kind is forced to a file before the entry is validated, whatever
  // the caller sent.
  ziviChangeInput in = given;
  in.item.kind = "file";
  if (in.side != "local" && in.side != "remote")
    return invalidEntry(ziviChangeStage);
  if (auto fault = validateEntryChange(in.item, in.side == "local").fault) {
    fault->stage = std::string(ziviChangeStage);
    return *fault;
  }
  // An empty protocol is let through and treated like SFTP.
  if (in.side == "remote" && !in.item.profile.protocol.empty() && in.item.profile.protocol != "sftp")
    return ziviFileNeedsSFTP();
  // A read needs no hash, since it is the step that hands one out.
  if (in.step != ziviChangeStep::read && !sha256Text(in.expectSha256))
    return stageIssue("INVALID_TEXT", "The suggested change is incomplete",
                      "Nothing was saved. Show the change again from Zivi's answer.");
  if (in.step == ziviChangeStep::read) return readAction(place, ctx, in);
  if (in.step == ziviChangeStep::diff) return diffAction(place, ctx, in);
  // Whatever is neither a read nor a diff ends in a save, so a new step has to be handled above
  // this line.
  return in.side == "local" ? applyLocal(ctx, in) : applyRemote(place, ctx, in);
}

}  // namespace corvidel
