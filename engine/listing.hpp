// One folder's items as every lister gives them to the page: local, FTP,
// SFTP and zip listings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_fields.hpp"

namespace corvidel {

struct entry {
  std::string sha256;     // content digest, filled only by comparisons; left out when empty
  std::string name;       // the item's name in its folder
  std::string path;       // the item's full path
  std::string kind;       // "file", "folder" or "other"
  std::uint64_t size = 0;  // meaningful only when sizeKnown
  std::int64_t modified = 0;  // Unix seconds; 0 when unknown
  bool sizeKnown = false;
  bool link = false;          // a symbolic link; left out when false
  std::string linkIssue;      // "loop", "broken", "unresolved" or "limit"
  std::string archiveIssue;   // why an item of a zip cannot be used
  std::string target;         // for a link to a regular file: the path it resolves to
  std::optional<std::uint32_t> mode;  // permission bits as a server reports them

  // Never written: the lister saw a symbolic link here; the link-following
  // step reads it.
  bool isLink = false;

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

// Folders first, then names in byte order (no case folding, no locale).
inline void sortEntries(std::vector<entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
    bool af = a.kind == "folder", bf = b.kind == "folder";
    if (af != bf) return af;
    return a.name < b.name;  // std::string compares bytes as unsigned char
  });
}

}  // namespace corvidel
