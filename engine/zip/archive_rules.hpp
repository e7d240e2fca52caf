// What every archive operation shares: its limits, the rule each name read
// from an archive passes, the records of results, and the problems of the
// family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fields.hpp"
#include "core/problem.hpp"

namespace corvidel {

// Most entries an archive may hold to be opened at all; the folders that its
// names only imply count too, so one name cannot make thousands of nodes.
inline constexpr std::size_t archiveMaxEntries = 100'000;
inline constexpr std::size_t archiveListMaxEntries = archiveMaxEntries;
// Most bytes one operation may write: 20 GiB.
inline constexpr std::uint64_t archiveMaxBytes = 20ull << 30;
// An extraction writes at most 100 times the archive file's size, but never
// less than 1 MiB may be allowed.
inline constexpr std::uint64_t unzipMaxRatio = 100;
inline constexpr std::uint64_t unzipRatioFloor = 1ull << 20;
inline constexpr std::uint64_t unzipMaxEntryBytes = 20ull << 30;
// Most elements one name may have: real trees (node_modules included) stay
// far below; a 64 KiB name of "a/a/..." would otherwise nest 32,000 folders
// and every walk over them would hold a descriptor per level.
inline constexpr std::size_t archiveMaxDepth = 128;
// Elements of 256 bytes or more are no name any file system here takes.
inline constexpr std::size_t archiveElementLimit = 256;
// The skipped items a result lists; all of them are counted.
inline constexpr std::size_t archiveSkipsListed = 100;
// Shown names of skipped items are cut to this many bytes.
inline constexpr std::size_t archiveShownNameBytes = 200;

struct archiveSkip {
  std::string name;
  std::string reason;  // link, special, encrypted, unsupported, unsafe, duplicate, name

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("name", &archiveSkip::name), jf::always("reason", &archiveSkip::reason));
  }
};

struct archiveStagedItem {
  std::string name;
  std::string path;
  std::string kind;  // "file" or "folder"

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("name", &archiveStagedItem::name), jf::always("path", &archiveStagedItem::path),
                     jf::always("kind", &archiveStagedItem::kind));
  }
};

// The response field `archive`.
struct archiveResult {
  std::string name;
  std::int64_t files = 0;
  std::int64_t folders = 0;
  std::uint64_t bytes = 0;
  std::vector<archiveSkip> skipped;
  std::int64_t skippedCount = 0;
  std::vector<archiveStagedItem> items;

  // Counts a left-out item and lists the first hundred.
  void skip(std::string shown, std::string reason);

  static constexpr auto fields() {
    namespace jf = json_fields;
    using r = archiveResult;
    return jf::table(jf::always("name", &r::name), jf::always("files", &r::files),
                     jf::always("folders", &r::folders), jf::always("bytes", &r::bytes),
                     jf::field("skipped", &r::skipped), jf::field("skippedCount", &r::skippedCount),
                     jf::field("items", &r::items));
  }
};

// The response field `archiveList`.
struct archiveListInfo {
  std::string archive;
  std::string folder;
  std::int64_t entries = 0;
  std::vector<archiveSkip> skipped;
  std::int64_t skippedCount = 0;

  static constexpr auto fields() {
    namespace jf = json_fields;
    using r = archiveListInfo;
    return jf::table(jf::always("archive", &r::archive), jf::always("folder", &r::folder),
                     jf::always("entries", &r::entries), jf::field("skipped", &r::skipped),
                     jf::field("skippedCount", &r::skippedCount));
  }
};

// The relative path an entry is extracted to, or nothing when its name is
// refused: empty, NUL, bad UTF-8, absolute, a drive letter, "..", an
// element of 256 bytes or more, a control character, or deeper than
// archiveMaxDepth. "\" counts as "/".
std::optional<std::string> zipEntryPath(std::string_view name);
// The same element rules for the index's tree, without the absolute and
// drive checks; an empty result (the root) is allowed.
std::optional<std::string> normalizeArchiveName(std::string_view name);
// A name as a problem or a skip shows it: control characters and bad UTF-8
// as "?", cut at a character boundary to `most` bytes with "…".
std::string shownArchiveName(std::string_view raw, std::size_t most = archiveShownNameBytes);

// The byte limit of one extraction from an archive file of this size.
std::uint64_t extractByteLimit(std::int64_t archiveSize);

// --- the problems of the family ---
problem unzipProblem(std::string code, std::string title, std::string next);  // stage "Extract archive"
problem extractTooLarge();
problem damagedArchive();
problem unsafeArchive(std::optional<std::string_view> name);
// ZIP_DUPLICATE_NAME for an item that exists already, else `explain`.
problem extractProblem(const error& e);
problem archiveTooLarge(std::string stage);
problem archiveInvalidPath(std::string stage);
problem archiveEntryMissing(std::string stage);
// The refusal of a node with an issue, or of a folder (issue "folder").
problem archiveIssueProblem(std::string stage, std::string_view issue);
problem archiveKindConflict(std::string stage, std::string_view name, bool before);
problem chooseArchiveItems(std::string stage);
problem archiveEmpty(std::string stage, std::string title, std::string next);

}  // namespace corvidel
