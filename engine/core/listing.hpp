// The two records every lister produces for the page, whatever it lists: a
// folder of this computer, an SFTP or FTP server folder, or a folder inside a
// zip archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fields.hpp"

namespace corvidel {

// One item of a folder.
struct entry {
  std::string sha256;  // lower-case hex SHA-256 of the content; only folder comparison fills it
  std::string name;    // the item's name in its folder
  std::string path;    // the item's full path
  std::string kind;    // "file", "folder" or "other" (device, pipe, socket, unresolved link)
  std::uint64_t size = 0;    // meaningful only with sizeKnown
  std::int64_t modified = 0;  // Unix seconds; 0 when unknown
  bool sizeKnown = false;     // size is the real size of a file
  bool link = false;          // the item is a symbolic link
  std::string linkIssue;      // "loop", "broken", "unresolved" or "limit"
  std::string archiveIssue;   // why an item inside a zip archive cannot be used
  std::string target;         // a link to a regular file: the absolute path it resolves to
  std::optional<std::uint32_t> mode;  // permission bits as a server reports them

  // Set by the lister when the item itself is a symbolic link, read by its
  // link-following step; never written out.
  bool linkItem = false;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("sha256", &entry::sha256), jf::always("name", &entry::name),
                     jf::always("path", &entry::path), jf::always("kind", &entry::kind),
                     jf::always("size", &entry::size), jf::always("modified", &entry::modified),
                     jf::always("sizeKnown", &entry::sizeKnown), jf::field("link", &entry::link),
                     jf::field("linkIssue", &entry::linkIssue),
                     jf::field("archiveIssue", &entry::archiveIssue),
                     jf::field("target", &entry::target), jf::field("mode", &entry::mode));
  }
};

// One folder: where it is, the folder above it, and its items.
struct listing {
  std::string path;    // absolute and clean
  std::string parent;  // "/" for "/"
  std::vector<entry> entries;  // sorted by sortEntries; empty folder: empty list
  // Names the lister left out because they cannot be used here ("../x",
  // "a/b", a NUL, not UTF-8); never written out.
  std::int64_t leftOut = 0;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("path", &listing::path), jf::always("parent", &listing::parent),
                     jf::always("entries", &listing::entries));
  }
};

// The order of every listing: folders before everything else, then names by
// their bytes (no case folding, no locale, no natural number order).
bool entryBefore(const entry& a, const entry& b);
void sortEntries(std::vector<entry>& entries);

}  // namespace corvidel
