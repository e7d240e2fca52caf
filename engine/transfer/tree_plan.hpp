// The plan of a folder transfer: before a byte moves, the whole source tree
// is read, one reader call per folder, into one flat list of its folders and
// files in the order the destination is built. Reading first lets a transfer
// refuse, before it writes anything, a tree that is too large or too deep,
// holds links or special files, holds names that cannot be made again at the
// destination, or whose folders lead somewhere else than they claim.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/listing.hpp"
#include "core/problem.hpp"

namespace corvidel {

// Limits of one plan: items (files and folders together), folder levels
// below the source, and a byte sum that fits in 64 bits.
inline constexpr std::size_t treeMaxItems = 100'000;
inline constexpr int treeMaxDepth = 128;

// What a folder resume found at an item's target.
struct destinationFile {
  std::string kind;  // "file", "folder" or "other"
  std::uint64_t size = 0;
  bool sizeKnown = false;
  std::int64_t modified = 0;  // Unix seconds
  std::uint32_t mode = 0;     // as the server reports it; 0 on this computer
};

// One folder or file of a plan.
struct treeItem {
  std::string relative;  // below the source folder, "/"-joined; a direct child is its name
  std::string source;    // the full path at the source, as its listing gave it
  std::string kind;      // "file" or "folder"
  std::uint64_t size = 0;
  bool sizeKnown = false;
  std::int64_t modified = 0;  // Unix seconds; 0 when unknown
  // Set only on the copy a folder resume hands to a file copier: the target
  // was examined, and what was there (none: nothing).
  bool checked = false;
  std::optional<destinationFile> existing;
};

struct treePlan {
  std::vector<treeItem> items;  // each folder before everything inside it
  std::uint64_t bytes = 0;      // the sum of the files' sizes

  std::size_t files() const;
};

// The names a tree may hold: those every FTP server carries (no backslash,
// no control character), or any one UTF-8 path element, as SFTP carries
// them between Linux hosts.
enum class treeNames { ftp, sftp };

// One level of a source folder: this computer's, or a server's.
using folderReader = std::function<result<listing>(const std::string& folder)>;

// A problem of the folder transfer itself (stage "Transfer folder").
problem treeProblem(std::string code, std::string title, std::string next);
// TREE_SPECIAL_FILE for a source folder that is a link or no folder at all.
problem notRegularFolder();

// One level of a folder of this computer, the folder itself never a link:
// every entry with its kind ("folder", "file", or "other" for links and
// special items), size and time, in byte order of names (not folders first).
result<listing> readLocalTree(const std::string& folder);

class transferFilter;

// Reads the whole tree below `source`, depth first, each folder's item
// before its contents and siblings in the reader's order; every name must
// pass the protocol's rule. The operation's filter, when it has one, leaves
// items out and records them. A refusal names the first item it is about.
result<treePlan> planTreeFiltered(const context& ctx, const std::string& source, const folderReader& reader,
                                  treeNames names, transferFilter* filter = nullptr);

}  // namespace corvidel
