// One folder as every lister hands it to the page: local, FTP, SFTP or zip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_fields.hpp"

namespace corvidel {

struct entry {
  std::string sha256;     // content digest, filled only by content comparison
  std::string name;       // the item's name in its folder
  std::string path;       // the item's full path
  std::string kind;       // "file", "folder" or "other"
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // Unix seconds; 0 when unknown
  bool sizeKnown = false;     // `size` is the real size of a file
  bool link = false;          // the item is a symbolic link
  std::string linkIssue;      // "loop", "broken", "unresolved" or "limit"
  std::string archiveIssue;   // why an item inside a zip archive cannot be used
  std::string target;         // a link to a regular file: the path it resolves to
  std::optional<std::uint32_t> mode;  // permission bits as a server reports them

  // The item itself is a symbolic link; set by the lister for the link step,
  // never written out.
  bool isSymlink = false;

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

struct listing {
  std::string path;    // the folder's absolute, clean path
  std::string parent;  // the folder above it ("/" for "/")
  std::vector<entry> entries;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("path", &listing::path), jf::always("parent", &listing::parent),
                     jf::always("entries", &listing::entries));
  }
};

// Folders first, then names in ascending byte order (unsigned bytes, no case
// folding, no locale).
void sortEntries(std::vector<entry>& entries);

}  // namespace corvidel
