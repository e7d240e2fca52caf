// The archive index: the tree of a zip archive's central directory, built
// for one request, and the display paths that name places inside it.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/problem.hpp"
#include "zip/archive_rules.hpp"
#include "zip/zip_reader.hpp"

namespace corvidel {

// " ›": a blank and U+203A, which end the archive's part of a display path.
inline constexpr std::string_view archiveMarker = " \xE2\x80\xBA";

// The display path of the archive's root (inner ""), of a folder inside it,
// or of a file inside it.
std::string archiveDisplayPath(std::string_view archive, std::string_view inner, bool folder);

struct archiveNode {
  std::string name;
  bool dir = false;
  std::optional<zipEntryInfo> file;  // absent for a folder only implied by deeper names
  std::string issue;                 // "", encrypted, link, special, unsupported
  std::map<std::string, std::unique_ptr<archiveNode>, std::less<>> children;

  archiveNode() = default;
  archiveNode(const archiveNode&) = delete;
  archiveNode& operator=(const archiveNode&) = delete;
  archiveNode(archiveNode&&) = default;
  archiveNode& operator=(archiveNode&&) = default;
  ~archiveNode();  // without recursion, however deep the tree
};

// The tree of names, counting every node it makes.
class archiveTree {
 public:
  archiveTree() { root.dir = true; }
  archiveNode root;
  std::size_t nodes = 0;  // below the root, implied folders included

  // Inserts a node at a clean path, making implied folders for missing
  // parents; nullptr when a parent is no folder or the name is taken (an
  // implied folder is given a folder entry's header instead).
  archiveNode* insert(std::string_view path, bool dir, const std::optional<zipEntryInfo>& file);
  archiveNode* find(std::string_view path);
};

struct archiveIndex {
  archiveTree tree;
  std::int64_t size = 0;  // of the archive file
  archiveResult skipped;
};
// ARCHIVE_TOO_MANY_ENTRIES (stage "Open archive") past the node limit.
result<archiveIndex> indexArchive(const zipReader& reader, std::int64_t size);

// A display path parsed: the archive file and the inner folder ("" for the root).
struct archivePlace {
  std::string archive;
  std::string inner;
};
std::optional<archivePlace> parseArchivePath(std::string_view display);

}  // namespace corvidel
