/*
 * Turns a file's bytes into an editor document and saves one back by replacing the file through a
 * rename. Reading goes from the folder's root through a bounded snapshot to decoding. Saving
 * encodes first, compares the file on disk with what the editor opened, writes a temporary file,
 * compares again and renames. The permission bits found by the first comparison pass to the new
 * file, and a final read supplies the values returned to the caller. Failures travel back as
 * problems, and those before the rename leave the old file in place.
 */
#include "tools/text_edit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/digest.hpp"
#include "core/names.hpp"
#include "files/file_actions.hpp"
#include "files/snapshot.hpp"
#include "system/atomic_file.hpp"
#include "system/file_io.hpp"

namespace corvidel {

namespace {

constexpr std::string_view textEditStage = "Edit text";
constexpr std::string_view bomBytes = "\xEF\xBB\xBF";

problem textBinary() {
  return issue(std::string(textEditStage), "TEXT_BINARY", "This file is not text",
               "The built-in editor only opens UTF-8 text. Use Edit with… to open it in another application.");
}

problem notRegularToRead() {
  return issue(std::string(textEditStage), "FILE_REQUIRED", "Choose a regular file",
               "Links, folders and special files cannot be edited.");
}

// Attaches the opened and current values as JSON, so the receiver can tell what differs; a missing
// file gets its own wording because there is nothing to reload.
problem localChanged(const localChange& c) {
  problem p = issue(std::string(textEditStage), "LOCAL_CHANGED", "The file changed on disk",
                    c.missing ? "The file was deleted or renamed since you opened it. Overwrite to create it again."
                              : "The file changed on disk since you opened it. Overwrite it with your version, "
                                "or reload it.");
  p.changed = json_fields::encodeValue(c);
  return p;
}

// Shared by opening and by the hash comparison before a save, so both apply the same size limit
// and refuse the same kinds of file.
snapshotRules textRules() {
  snapshotRules rules;
  rules.stage = std::string(textEditStage);
  rules.limit = textEditLimit;
  rules.notFile = notRegularToRead;
  rules.tooLarge = textTooLarge;
  return rules;
}

// Every CRLF, then every lone CR, as LF.
std::string toLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // Skips the LF of a CRLF pair so that it counts as one break: "a\r\r\nb" becomes "a\n\nb", the
    // lone CR and the pair giving one LF each.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// A name the root holds as one of its own items.
std::string tempName() {
  auto token = randomToken();
  std::string tail = token ? token->substr(0, 16) : std::string(16, '0');
  return std::string(textTempPrefix) + tail + ".tmp";
}

}  // namespace

problem localChangedProblem(const localChange& c) { return localChanged(c); }

problem textTooLarge() {
  return issue(std::string(textEditStage), "TEXT_TOO_LARGE", "This file is too large for the built-in editor",
               "The editor opens files up to 1 MiB. Use Edit with… to open it in another application.");
}

std::string hashBytes(std::string_view bytes) { return sha256Hex(bytes); }

std::int64_t microsOf(const struct stat& st) {
  // Nanoseconds are cut to whole microseconds, so 5 s and 1,999 ns give 5,000,001. Times are
  // compared for equality, so both sides must come from this same rounding.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
}

result<textDocument> decodeText(std::string_view bytes) {
  // Exactly 1,048,576 bytes still pass; the limit counts the raw file, byte order mark included.
  if (static_cast<std::int64_t>(bytes.size()) > textEditLimit) return textTooLarge();
  textDocument doc;
  doc.size = static_cast<std::int64_t>(bytes.size());
  // Hashed before the mark is removed and the breaks are changed, because a save compares this
  // value with the hash of the raw bytes on disk.
  doc.sha256 = hashBytes(bytes);
  std::string_view body = bytes;
  if (body.substr(0, bomBytes.size()) == bomBytes) {
    doc.bom = true;
    body.remove_prefix(bomBytes.size());
  }
  // A zero byte is valid UTF-8, so the encoding check alone would let it through.
  if (body.find('\0') != std::string_view::npos) return textBinary();
  if (!validUTF8(body))
    return issue(std::string(textEditStage), "TEXT_ENCODING", "This file is not UTF-8 text",
                 "The built-in editor only opens UTF-8 text, so saving could damage this file. Use Edit with… "
                 "to open it in another application.");

  std::size_t crlf = 0, cr = 0, lf = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') {
        ++crlf;
        // Steps over the LF, which would otherwise be counted again as a lone one.
        ++i;
      } else {
        ++cr;
      }
    } else if (body[i] == '\n') {
      ++lf;
    }
  }
  // Each comparison adds 0 or 1, so the sum is the number of break kinds present. "a\r\nb\n" has
  // one CRLF and one LF, giving 2: mixed, with CRLF chosen by the tie rule below.
  doc.mixed = (crlf > 0) + (cr > 0) + (lf > 0) > 1;
  // Ties go to CRLF, then to LF: a file without breaks saves with LF.
  if (crlf > 0 && crlf >= lf && crlf >= cr) doc.lineEnding = "CRLF";
  else if (cr > lf) doc.lineEnding = "CR";
  else doc.lineEnding = "LF";
  doc.text = toLF(body);
  return doc;
}

// The reverse of decodeText, except that a mixed file comes out with a single kind of break. An
// unknown line ending is refused rather than replaced by a default.
result<std::string> encodeText(std::string_view text, bool bom, std::string_view lineEnding) {
  std::string_view brk;
  if (lineEnding == "LF") brk = "\n";
  else if (lineEnding == "CRLF") brk = "\r\n";
  else if (lineEnding == "CR") brk = "\r";
  else
    return issue(std::string(textEditStage), "INVALID_TEXT", "The editor sent an unknown line ending",
                 "Close the editor and open the file again.");
  if (text.find('\0') != std::string_view::npos || !validUTF8(text)) return textBinary();
  std::string out;
  out.reserve(text.size() + (bom ? bomBytes.size() : 0));
  if (bom) out.append(bomBytes);
  // Normalizing first keeps a CRLF already in the text from becoming CR CR LF. The size limit
  // applies to the result: 600,000 bare breaks fit as LF but reach 1,200,000 bytes as CRLF and are
  // refused.
  for (char c : toLF(text)) {
    if (c == '\n') out.append(brk);
    else out.push_back(c);
    // Checked on the way, so a text of many short lines cannot grow without bound.
    if (static_cast<std::int64_t>(out.size()) > textEditLimit) return textTooLarge();
  }
  return out;
}

result<rootText> readRootText(const rooted& root, const std::string& name) {
  rootText out;
  auto bytes = readRootSnapshot(root, name, textRules(), &out.info);
  if (!bytes) return bytes.takeFailure();
  auto doc = decodeText(*bytes);
  if (!doc) return doc.takeFailure();
  out.doc = std::move(*doc);
  // Time and permissions come from the information filled in by the snapshot read, not from a
  // separate look at the name.
  out.doc.modified = microsOf(out.info);
  out.doc.readOnly = (out.info.st_mode & S_IWUSR) == 0;
  return out;
}

// Yields the mode for the new file or the reason not to save. Force skips the comparison and
// accepts a missing file, but a non-regular or read-only file is refused even then.
result<mode_t> checkUnchanged(const rooted& root, const std::string& name, const textExpectation& expect) {
  auto st = root.lstat(name);
  if (!st) {
    if (st.failure().is(ENOENT)) {
      // There are no old bits to carry over, so a file created again gets 0644.
      if (expect.force) return static_cast<mode_t>(0644);
      localChange c;
      c.openedModified = expect.modified;
      c.openedSize = expect.size;
      c.missing = true;
      return localChanged(c);
    }
    return explain(textEditStage, st.failure());
  }
  if (!S_ISREG(st->st_mode))
    return issue(std::string(textEditStage), "FILE_REQUIRED", "Only regular files can be saved",
                 "The path is no longer a regular file. Nothing was saved.");
  if ((st->st_mode & S_IWUSR) == 0)
    return issue(std::string(textEditStage), "TEXT_READ_ONLY", "This file is read-only",
                 "Nothing was saved. Change the file's permissions first, then save again.");
  if (!expect.force) {
    localChange c;
    c.openedModified = expect.modified;
    c.openedSize = expect.size;
    c.currentModified = microsOf(*st);
    c.currentSize = static_cast<std::int64_t>(st->st_size);
    bool same = c.currentModified == expect.modified && c.currentSize == expect.size;
    // The content is read only when time and size agree, since a difference in either already
    // settles the matter. The hash catches an edit that kept both.
    if (same && !expect.sha256.empty()) {
      // Read as the editor reads: never through a link, never waiting on a
      // special file swapped in since the look.
      auto bytes = readRootSnapshot(root, name, textRules());
      if (!bytes) {
        // A file over the limit cannot be the one that was opened, so this counts as a change;
        // other read failures are reported as they are.
        if (bytes.failure().code != "TEXT_TOO_LARGE") return bytes.takeFailure();
        same = false;
      } else {
        same = hashBytes(*bytes) == expect.sha256;
      }
    }
    if (!same) return localChanged(c);
  }
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
  return static_cast<mode_t>(st->st_mode & 07777);
}

std::optional<problem> writeRootText(const rooted& root, const std::string& name, std::string_view bytes,
                                     mode_t mode, const beforeRename& hook) {
  const std::string temp = tempName();
  // O_EXCL makes a name clash fail instead of writing into an existing file. Until the final bits
  // are set, 0600 keeps the content to its owner.
  auto file = root.openAt(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, rooted::links::never);
  if (!file) return explain(textEditStage, file.failure());
  // The result of the removal is ignored so that the caller sees the failure that led to it.
  auto drop = [&] { (void)root.unlink(temp); };

  std::optional<error> failure = writeAll(file->get(), bytes, "write " + temp);
  if (!failure) {
    // Set on the open descriptor, so the process umask does not reduce the bits as it would at
    // creation.
    if (auto e = chmodFile(file->get(), mode)) failure = error::system(e->number(), "chmod " + temp);
  }
  if (!failure) {
    // The data is flushed before the rename, so that after a crash the name should not lead to a
    // file whose content never reached the disk.
    if (auto e = syncFile(file->get())) failure = error::system(e->number(), "fsync " + temp);
  }
  // The file is closed even after an earlier failure, and that earlier failure is the one kept.
  if (auto e = closeFile(std::move(*file)); e && !failure) failure = error::system(e->number(), "close " + temp);
  if (failure) {
    drop();
    return explain(textEditStage, *failure);
  }
  // Runs once the slow writing and flushing are done, which keeps the gap between this check and
  // the rename short.
  if (hook) {
    if (auto p = hook()) {
      drop();
      return p;
    }
  }
  // Both names are single items of the root, so neither can lead out of it.
  if (auto renamed = renameIn(root.fd(), temp, root.fd(), name)) {
    error e = error::system(renamed->number(), "rename " + temp);
    drop();
    return explain(textEditStage, e);
  }
  return std::nullopt;
}

result<rooted> localTextRoot(const std::string& path, const std::string& name) {
  itemRequest item;
  item.path = path;
  item.name = name;
  item.kind = "file";
  // The name is checked before the folder is opened, and the functions below use it only after
  // this has passed.
  if (validateEntryChange(item, true).fault)
    return issue(std::string(textEditStage), "INVALID_ENTRY", "Choose a file",
                 "Refresh the folder and select a supported file.");
  auto root = rooted::open(path);
  if (!root) return explain(textEditStage, root.failure());
  return std::move(*root);
}

result<textDocument> localTextRead(const std::string& path, const std::string& name) {
  auto root = localTextRoot(path, name);
  if (!root) return root.takeFailure();
  auto read = readRootText(*root, name);
  if (!read) return read.takeFailure();
  return std::move(read->doc);
}

result<textDocument> localTextWrite(const textSave& save) {
  // Encoding comes first, so text that cannot be saved is refused before the disk is touched.
  auto bytes = encodeText(save.text, save.bom, save.lineEnding);
  if (!bytes) return bytes.takeFailure();
  auto root = localTextRoot(save.path, save.name);
  if (!root) return root.takeFailure();
  auto mode = checkUnchanged(*root, save.name, save.expect);
  if (!mode) return mode.takeFailure();
  // The last look before the rename: time and size (no second hash), and the
  // user's Overwrite holds here too, or it could never replace a changed file.
  textExpectation again = save.expect;
  // An empty hash makes checkUnchanged stop at time and size.
  again.sha256.clear();
  auto recheck = [&]() -> std::optional<problem> {
    auto still = checkUnchanged(*root, save.name, again);
    if (!still) return still.takeFailure();
    return std::nullopt;
  };
  if (auto p = writeRootText(*root, save.name, *bytes, *mode, recheck)) return *p;
  // Reading back gives the new file's time, size and hash, the values a later save needs as its
  // expectation.
  auto saved = readRootText(*root, save.name);
  if (!saved) return saved.takeFailure();
  saved->doc.text.clear();
  return std::move(saved->doc);
}

}  // namespace corvidel
