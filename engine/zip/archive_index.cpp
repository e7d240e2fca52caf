/*
 * Builds a tree of the names in a zip's central directory and converts between display text and
 * places inside an archive. indexArchive puts each raw name through the name rules, hands the
 * cleaned path to archiveTree::insert, and notes refused names in the index's skipped list. Nodes
 * own their children through maps of unique_ptr, so a raw node pointer is good only while the tree
 * lives. parseArchivePath reads back the text that archiveDisplayPath writes.
 */
#include "zip/archive_index.hpp"

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "core/number_text.hpp"
#include "core/paths.hpp"

namespace corvidel {

namespace {

bool endsWithZip(std::string_view s) {
  return s.size() >= 4 && asciiLower(std::string(s.substr(s.size() - 4))) == ".zip";
}

// The order decides the answer: an encrypted link is "encrypted", and a folder returns before its
// method is looked at. Methods 0 and 8 are stored and deflated.
std::string issueOf(const zipEntryInfo& e) {
  if (e.encrypted) return "encrypted";
  if (e.isLink()) return "link";
  if (e.isFolder()) return "";
  if (!e.isRegular()) return "special";
  if (e.method != 0 && e.method != 8) return "unsupported";
  return "";
}

}  // namespace

std::string archiveDisplayPath(std::string_view archive, std::string_view inner, bool folder) {
  std::string out = std::string(archive) + std::string(archiveMarker);
  if (inner.empty()) return out;
  out += ' ';
  out += inner;
  if (folder) out += '/';
  return out;
}

// Default destruction would use a stack frame or more per level. Moving the children to a heap
// list first means each node dies with an empty map.
archiveNode::~archiveNode() {
  std::vector<std::unique_ptr<archiveNode>> pending;
  for (auto& [name, child] : children) pending.push_back(std::move(child));
  children.clear();
  while (!pending.empty()) {
    std::unique_ptr<archiveNode> node = std::move(pending.back());
    pending.pop_back();
    for (auto& [name, child] : node->children) pending.push_back(std::move(child));
    node->children.clear();
  }
}

archiveNode* archiveTree::insert(std::string_view path, bool dir, const std::optional<zipEntryInfo>& file) {
  archiveNode* at = &root;
  while (true) {
    const std::size_t cut = path.find('/');
    const std::string_view part = path.substr(0, cut);
    const bool last = cut == std::string_view::npos;
    auto found = at->children.find(part);
    if (!last) {
      if (found == at->children.end()) {
        auto made = std::make_unique<archiveNode>();
        made->name = std::string(part);
        made->dir = true;
        ++nodes;
        found = at->children.emplace(made->name, std::move(made)).first;
      } else if (!found->second->dir) {
        // A refusal leaves the tree unchanged: once this call has made one folder, everything
        // below it is new and cannot clash.
        return nullptr;
      }
      at = found->second.get();
      path = path.substr(cut + 1);
      continue;
    }
    if (found != at->children.end()) {
      archiveNode* there = found->second.get();
      // A folder's own entry after deeper names implied it.
      if (dir && there->dir && !there->file && file) {
        there->file = file;
        return there;
      }
      return nullptr;
    }
    auto made = std::make_unique<archiveNode>();
    made->name = std::string(part);
    made->dir = dir;
    made->file = file;
    ++nodes;
    // Taken before the move below; the node keeps its heap address inside the map.
    archiveNode* out = made.get();
    at->children.emplace(made->name, std::move(made));
    return out;
  }
}

archiveNode* archiveTree::find(std::string_view path) {
  archiveNode* at = &root;
  while (!path.empty()) {
    const std::size_t cut = path.find('/');
    auto found = at->children.find(path.substr(0, cut));
    if (found == at->children.end()) return nullptr;
    at = found->second.get();
    path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
  }
  return at;
}

result<archiveIndex> indexArchive(const zipReader& reader, std::int64_t size) {
  auto tooMany = [] {
    return issue("Open archive", "ARCHIVE_TOO_MANY_ENTRIES", "This archive holds too many items to open",
                 "Corvidel opens archives with up to " + groupDigits(archiveListMaxEntries) +
                     " items. Extract it with an archive tool instead.");
  };
  if (reader.count() > archiveListMaxEntries) return tooMany();
  archiveIndex index;
  index.size = size;
  for (std::uint64_t i = 0; i < reader.count(); ++i) {
    auto e = reader.entry(i);
    if (!e) return damagedArchive();
    const std::string& raw = e->rawName;
    auto cleaned = normalizeArchiveName(raw);
    // A name such as "./" cleans to the root itself, so it is neither a node nor a skip. This must
    // come before zipEntryPath, which refuses it.
    if (cleaned && cleaned->empty() && !raw.empty() && (raw.back() == '/' || raw.back() == '\\')) continue;
    // normalizeArchiveName alone would accept "/etc/x" or "C:\x"; zipEntryPath refuses both.
    if (!cleaned || !zipEntryPath(raw)) {
      index.skipped.skip(shownArchiveName(raw), "unsafe");
      continue;
    }
    std::string what = issueOf(*e);
    // Only a folder without an issue becomes a folder node, so every node with an issue is a leaf.
    const bool dir = what.empty() && e->isFolder();
    archiveNode* node = index.tree.insert(*cleaned, dir, *e);
    // Tested again here because implied folders count: 1,000 entries can still make over 100,000
    // nodes.
    if (index.tree.nodes > archiveListMaxEntries) return tooMany();
    if (!node) {
      index.skipped.skip(shownArchiveName(raw), "duplicate");
      continue;
    }
    if (!dir) node->issue = std::move(what);
  }
  return index;
}

std::optional<archivePlace> parseArchivePath(std::string_view display) {
  if (!validUTF8(display) || display.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return std::nullopt;
  archivePlace place;
  std::size_t at = 0;
  std::optional<std::size_t> marker;
  // The first marker straight after ".zip" ends the archive's part, so "/a › b/x.zip › c" splits
  // at the second marker.
  while ((at = display.find(archiveMarker, at)) != std::string_view::npos) {
    if (at >= 4 && endsWithZip(display.substr(0, at))) {
      marker = at;
      break;
    }
    at += archiveMarker.size();
  }
  if (marker) {
    place.archive = std::string(display.substr(0, *marker));
    std::string_view rest = display.substr(*marker + archiveMarker.size());
    if (!rest.empty()) {
      // After the marker comes either the end, meaning the root, or a blank and the inner path.
      if (rest.front() != ' ') return std::nullopt;
      auto inner = normalizeArchiveName(rest.substr(1));
      if (!inner) return std::nullopt;
      place.inner = *inner;
    }
  } else {
    if (!endsWithZip(display)) return std::nullopt;
    const std::string base = baseName(display);
    if (base.find('.') == std::string::npos) return std::nullopt;
    place.archive = std::string(display);
  }
  if (!validLocalFolderPath(place.archive) || !validArchiveItemName(baseName(place.archive)) ||
      !endsWithZip(place.archive))
    return std::nullopt;
  return place;
}

}  // namespace corvidel
