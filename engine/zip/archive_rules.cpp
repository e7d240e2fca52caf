/*
 * Cleans and checks names read from archives, works out an extraction's byte limit, and builds the
 * problems that archive operations report. zipEntryPath and normalizeArchiveName both split a name
 * with nameElements and copy the parts into a new path with joined. Names meant for display go
 * through cleanedForText instead, which replaces bad characters rather than refusing the name.
 * Problem builders without a stage parameter report the stage "Extract archive".
 */
#include "zip/archive_rules.hpp"

#include <unicode/utf8.h>

#include <cstdio>

#include "core/names.hpp"
#include "core/number_text.hpp"

namespace corvidel {

namespace {

// A negative value, which U8_NEXT gives for bad UTF-8, also counts as a control character here, so
// callers test the sign first.
bool controlCharacter(UChar32 c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The elements of a name with "\" read as "/", empty and "." elements
// dropped; nothing when an element is "..", too long, not UTF-8 or holds a
// control character, or when there are too many of them.
std::optional<std::vector<std::string_view>> nameElements(std::string_view name, std::string& slashed) {
  // The returned views point into this string, which the caller owns and must keep unchanged while
  // it uses them.
  slashed.assign(name);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  std::vector<std::string_view> out;
  std::string_view rest = slashed;
  while (!rest.empty()) {
    std::size_t cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    // "a/./b//c" becomes a, b, c; dropped elements do not count toward the depth.
    if (part.empty() || part == ".") continue;
    // A ".." is refused, not resolved, so "a/../b" fails although it would stay inside.
    if (part == ".." || part.size() >= archiveElementLimit || !freeOfControls(part)) return std::nullopt;
    // Tested before the push: 128 elements pass and a 129th refuses the whole name.
    if (out.size() == archiveMaxDepth) return std::nullopt;
    out.push_back(part);
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out.append(p);
  }
  return out;
}

// The name with "?" for NUL bytes and bad UTF-8, cut to `most` bytes.
std::string cleanedForText(std::string_view raw, std::size_t most, bool controlsToo) {
  std::string out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(raw.data());
  // U8_NEXT works with 32-bit signed indexes, so the length is capped to fit them.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(raw.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // With controlsToo false, control characters other than NUL stay in, for quotedText to escape
    // later.
    std::string_view piece = c < 0 || c == 0 || (controlsToo && controlCharacter(c))
                                 ? std::string_view("?")
                                 : raw.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    // Tested before appending, so no character is split. The "…" comes on top of the limit: "abcé"
    // cut to 4 bytes gives "abc…", because "é" needs two.
    if (out.size() + piece.size() > most) return out + "…";
    out.append(piece);
  }
  return out;
}

// %q: the text in double quotes, with escapes for quotes, backslashes and
// control characters.
std::string quotedText(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    char buf[12];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0 && c < 0x80 && controlCharacter(c)) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (c >= 0 && controlCharacter(c)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      // Bad UTF-8 would also be copied through here unchanged; unsafeArchive has already turned it
      // into "?".
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out + "\"";
}

}  // namespace

void archiveResult::skip(std::string shown, std::string reason) {
  // Counted before the list is tested: 250 skips give a count of 250 and 100 listed names.
  ++skippedCount;
  if (skipped.size() < archiveSkipsListed) skipped.push_back({std::move(shown), std::move(reason)});
}

std::optional<std::string> zipEntryPath(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || !validUTF8(name)) return std::nullopt;
  std::string slashed;
  // Must be tested on the raw name, since nameElements drops the empty first element and would
  // turn "/etc" into "etc".
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  // Both "C:\x" and "C:x" match; "ab:c" does not, as its second character is no colon.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) return std::nullopt;
  auto parts = nameElements(name, slashed);
  // A name of only "." and empty elements leaves nothing to create, so it is refused here, while
  // normalizeArchiveName returns "" for it.
  if (!parts || parts->empty()) return std::nullopt;
  return joined(*parts);
}

std::optional<std::string> normalizeArchiveName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || !validUTF8(name)) return std::nullopt;
  std::string slashed;
  auto parts = nameElements(name, slashed);
  if (!parts) return std::nullopt;
  return joined(*parts);
}

std::string shownArchiveName(std::string_view raw, std::size_t most) { return cleanedForText(raw, most, true); }

// A 5,000-byte archive scales to 500,000 bytes and is raised to 1 MiB; one of 1 MiB may write 100
// MiB; one of 300 MiB is held at 20 GiB. A negative size counts as 0 and gets the floor.
std::uint64_t extractByteLimit(std::int64_t archiveSize) {
  // The cast to unsigned would turn a negative size into a huge one, hence the test.
  const std::uint64_t size = archiveSize > 0 ? static_cast<std::uint64_t>(archiveSize) : 0;
  // 20 GiB / 100: beyond this the product would only exceed the cap anyway.
  const std::uint64_t scaled = size > archiveMaxBytes / unzipMaxRatio ? archiveMaxBytes : size * unzipMaxRatio;
  return std::min(archiveMaxBytes, std::max(unzipRatioFloor, scaled));
}

problem unzipProblem(std::string code, std::string title, std::string next) {
  return issue("Extract archive", std::move(code), std::move(title), std::move(next));
}

problem extractTooLarge() {
  return unzipProblem("ZIP_TOO_LARGE", "This archive expands to more than Corvidel extracts",
                      "Corvidel extracts up to " + groupDigits(archiveMaxEntries) + " items and " +
                          describeBytes(archiveMaxBytes) + ", and at most " + std::to_string(unzipMaxRatio) +
                          " times the archive's size. Nothing was kept.");
}

problem damagedArchive() {
  return unzipProblem("ZIP_INVALID", "This archive is damaged",
                      "Its contents do not match the sizes or checksums it records. Nothing was kept.");
}

problem unsafeArchive(std::optional<std::string_view> name) {
  // Control characters are kept in the cut name because quotedText shows them as escapes. Without
  // a name, the general sentence is used.
  std::string next =
      name ? "The entry " + quotedText(cleanedForText(*name, 120, false)) +
                 " would be placed outside the new folder or cannot be created here. Nothing was extracted."
           : "It contains a name that would place files outside the new folder. Nothing was extracted.";
  return unzipProblem("ZIP_UNSAFE_NAME", "This archive contains an unsafe name", std::move(next));
}

problem extractProblem(const error& e) {
  // unzipLocal writes into a folder it has just made, so an item already there is taken to mean
  // that the archive names it twice.
  if (e.is(EEXIST))
    return unzipProblem("ZIP_DUPLICATE_NAME", "This archive lists the same name more than once",
                        "Nothing was kept. Extract it with an archive tool that lets you choose which copy "
                        "to keep.");
  return explain("Extract archive", e);
}

problem archiveTooLarge(std::string stage) {
  return issue(std::move(stage), "ARCHIVE_TOO_LARGE", "This is too much to handle in one archive",
               "Corvidel handles up to " + groupDigits(archiveMaxEntries) + " items and " +
                   describeBytes(archiveMaxBytes) + " per archive. Nothing was kept. Choose fewer items.");
}

problem archiveInvalidPath(std::string stage) {
  return issue(std::move(stage), "INVALID_PATH", "Open the archive again",
               "Go back to the folder that holds the .zip file and open it again.");
}

problem archiveEntryMissing(std::string stage) {
  return issue(std::move(stage), "ARCHIVE_ENTRY_MISSING", "This item is not in the archive",
               "Open the archive again and choose an item it lists.");
}

problem archiveIssueProblem(std::string stage, std::string_view what) {
  if (what == "link")
    return issue(std::move(stage), "FILE_REQUIRED", "Links in archives are not opened",
                 "Corvidel never follows or creates links from an archive.");
  if (what == "encrypted")
    return issue(std::move(stage), "ZIP_ENCRYPTED", "This archive item is password-protected",
                 "Corvidel does not open encrypted archive items. Use an archive tool that supports its "
                 "encryption.");
  if (what == "unsupported")
    return issue(std::move(stage), "ZIP_UNSUPPORTED", "This archive uses an unsupported compression method",
                 "Corvidel reads stored and deflated items.");
  // Reached for every other value, such as "special" or "folder".
  return issue(std::move(stage), "FILE_REQUIRED", "Choose a regular file",
               "Folders, links and special files in archives cannot be read here.");
}

// Pass `before` as true only while nothing has been written, since the text then says that nothing
// was extracted.
problem archiveKindConflict(std::string stage, std::string_view name, bool before) {
  return issue(std::move(stage), "ARCHIVE_KIND_CONFLICT",
               "An item named " + std::string(name) + " exists and is of another kind",
               before ? "A file only replaces a file and a folder only merges into a folder. Nothing was "
                        "extracted. Choose another destination folder."
                      : "A file only replaces a file and a folder only merges into a folder. Choose another "
                        "destination folder.");
}

problem chooseArchiveItems(std::string stage) {
  return issue(std::move(stage), "INVALID_ENTRY", "Choose files or folders",
               "Refresh the folder and select the items again.");
}

problem archiveEmpty(std::string stage, std::string title, std::string next) {
  return issue(std::move(stage), "ARCHIVE_EMPTY", std::move(title), std::move(next));
}

}  // namespace corvidel
