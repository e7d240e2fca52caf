#include "transfer/tree_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include "core/names.hpp"
#include "core/paths.hpp"
#include "ftp/ftp_list.hpp"
#include "local/local_listing.hpp"
#include "ssh/sftp_listing.hpp"
#include "system/file_io.hpp"
#include "system/rooted.hpp"
#include "transfer/transfer_filter.hpp"

namespace corvidel {

namespace {

// A refusal names its item by the path below the source folder; a path of
// up to 128 levels is cut here rather than flooding the message.
constexpr std::size_t shownItemLimit = 1024;

problem naming(problem p, const std::string& relative) {
  if (!relative.empty()) p.next += " First item: " + shownName(relative, shownItemLimit) + ".";
  return p;
}

bool allowedName(treeNames names, const std::string& name) {
  return names == treeNames::ftp ? validFTPName(name) : validSFTPName(name);
}

problem tooManyToRead() {
  return treeProblem("TREE_LIMIT", "This folder exceeds the transfer limit",
                     "Choose a smaller folder (up to 100,000 items and 128 nested levels).");
}

problem tooManyItems() {
  return treeProblem("TREE_LIMIT", "This folder exceeds the transfer limit",
                     "Choose a smaller folder with fewer than 100,000 items.");
}

problem redirected() {
  return treeProblem("TREE_REDIRECT", "The source folder points to another location",
                     "Select a regular folder instead of a link or redirected path.");
}

problem unusableName(const std::string& folder) { return unusableNameIn("Transfer folder", folder); }

problem specialItem(const std::string& path) {
  return treeProblem("TREE_SPECIAL_FILE", "This folder contains a link or special file",
                     "Copy regular files and folders only. Review: " + path);
}

std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "folder";
  if (S_ISREG(mode)) return "file";
  return "other";  // links, pipes, sockets, devices
}

// One walk: the plan it builds and the folders it has read, shared by every
// level of the visit.
struct treeWalk {
  const context& ctx;
  const folderReader& reader;
  treeNames names;
  transferFilter* filter;  // none: everything is taken
  treePlan plan;
  std::unordered_set<std::string> visited;

  std::optional<problem> visit(const std::string& folder, const std::string& relative, int depth, bool picked);
  std::optional<problem> take(const entry& e, const std::string& relative, int depth, bool choosing);
};

std::optional<problem> treeWalk::visit(const std::string& folder, const std::string& relative, int depth,
                                       bool picked) {
  if (auto e = ctx.err()) return explain("Read source folder", *e);
  if (depth > treeMaxDepth || plan.items.size() >= treeMaxItems) return naming(tooManyToRead(), relative);
  auto listed = reader(folder);
  if (!listed) return listed.takeFailure();
  // A reader that answers for another folder than was asked went through a
  // link or a moved folder: its items would land under the wrong names.
  if (listed->path != folder || !visited.insert(listed->path).second) return naming(redirected(), relative);

  std::unordered_set<std::string> seen;
  for (const entry& e : listed->entries) {
    const std::string itemRelative = relative.empty() ? e.name : relative + "/" + e.name;
    // A name that differs from its own path's last element, repeats, or
    // cannot be written at the destination would copy to another item.
    if (!allowedName(names, e.name) || !seen.insert(e.name).second || e.path != joinPath(folder, e.name))
      return naming(unusableName(folder), itemRelative);
    // A skipped item is neither checked nor entered: a skipped link is no fault.
    if (filter && filter->skip(itemRelative, e.kind == "folder")) continue;
    if (auto p = take(e, itemRelative, depth, filter && filter->hasInclude() && !picked)) return p;
  }
  return std::nullopt;
}

std::optional<problem> treeWalk::take(const entry& e, const std::string& relative, int depth, bool choosing) {
  if (e.kind != "file" && e.kind != "folder") return specialItem(e.path);
  if (plan.items.size() >= treeMaxItems) return naming(tooManyItems(), relative);
  // Pick patterns: in a folder that was not picked itself, only matching
  // files are taken, and a folder only for what it holds.
  if (choosing && e.kind == "file" && !filter->picks(e.name, false)) {
    filter->record(relative, false);
    return std::nullopt;
  }
  treeItem item;
  item.relative = relative;
  item.source = e.path;
  item.kind = e.kind;
  item.size = e.size;
  item.sizeKnown = e.sizeKnown;
  item.modified = e.modified;
  plan.items.push_back(std::move(item));
  if (e.kind == "folder") {
    const bool picked = !choosing || filter->picks(e.name, true);
    const std::size_t at = plan.items.size();
    const std::int64_t leftOut = filter ? filter->excluded().count : 0;
    if (auto p = visit(e.path, relative, depth + 1, picked)) return p;
    if (choosing && !picked && plan.items.size() == at) {
      plan.items.pop_back();
      // An empty folder is reported itself; one whose contents were left out, through them.
      if (filter->excluded().count == leftOut) filter->record(relative, true);
    }
    return std::nullopt;
  }
  if (e.size > std::numeric_limits<std::uint64_t>::max() - plan.bytes)
    return naming(treeProblem("TREE_LIMIT", "The folder size is too large", "Choose a smaller folder."), relative);
  plan.bytes += e.size;
  return std::nullopt;
}

}  // namespace

std::size_t treePlan::files() const {
  return static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [](const treeItem& i) { return i.kind == "file"; }));
}

problem treeProblem(std::string code, std::string title, std::string next) {
  return issue("Transfer folder", std::move(code), std::move(title), std::move(next));
}

problem notRegularFolder() {
  return treeProblem("TREE_SPECIAL_FILE", "Select a regular folder", "Folder links are not followed.");
}

result<listing> readLocalTree(const std::string& folder) {
  auto root = rooted::openReal(folder);
  if (!root) {
    const error& e = root.failure();
    if (e.is(ELOOP) || e.is(ENOTDIR)) return notRegularFolder();
    return explain("Read source folder", e);
  }
  auto names = root->names();
  if (!names) return explain("Read source folder", names.failure());
  std::sort(names->begin(), names->end());

  // A large folder's items are looked at by several workers at once.
  auto stats = statDirEntries(root->fd(), *names);
  listing l;
  l.path = folder;
  l.entries.reserve(names->size());
  for (std::size_t i = 0; i < names->size(); ++i) {
    std::string& name = (*names)[i];
    if (!stats[i]) {
      // Looked at again for the reason: the workers keep none.
      auto seen = statIn(root->fd(), name, AT_SYMLINK_NOFOLLOW);
      if (!seen)
        return explain("Read source item", error::system(seen.failure().number(), "lstat " + joinPath(folder, name)));
      stats[i] = *seen;
    }
    const struct stat& st = *stats[i];
    entry e;
    e.path = cleanPath(joinPath(folder, name));
    e.kind = kindOf(st.st_mode);
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.sizeKnown = e.kind == "file";
    e.modified = st.st_mtim.tv_sec;
    e.name = std::move(name);
    l.entries.push_back(std::move(e));
  }
  return l;
}

result<treePlan> planTreeFiltered(const context& ctx, const std::string& source, const folderReader& reader,
                                  treeNames names, transferFilter* filter) {
  treeWalk walk{ctx, reader, names, filter, {}, {}};
  if (auto p = walk.visit(source, "", 0, false)) return *p;
  return std::move(walk.plan);
}

}  // namespace corvidel
