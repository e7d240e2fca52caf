#include "ssh/sftp_listing.hpp"

#include "core/names.hpp"
#include "core/paths.hpp"

namespace corvidel {

namespace {

error tooManyNames() { return error::text("directory response limit exceeded"); }

// The usable canonical target of a link from its REALPATH reply, or "".
std::string canonicalTarget(cursor& c, const std::optional<error>& e,
                            const std::string& linkPath) {
  if (e) return {};
  std::uint32_t count = c.u32();
  std::string name = c.str();
  if (c.err() || count != 1 || name.empty() || name.front() != '/' || !validUTF8(name) ||
      cleanPath(name) != name || name == linkPath)
    return {};
  return name;
}

}  // namespace

bool validSFTPName(std::string_view name) { return validName(name) && validUTF8(name); }

std::optional<error> appendNames(cursor& c, listing& l, const std::string& prefix, bool strict) {
  std::uint32_t count = c.u32();
  if (c.err()) return *c.err();
  // Checked before anything is kept: the count is the server's word.
  if (count < 1 || count > sftpMaxEntries || l.entries.size() + count > sftpMaxEntries) return tooManyNames();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string name = c.str();
    c.blobView();  // the long name is ls output for humans; we read the attributes
    attributes a = c.attrs();
    if (c.err()) return *c.err();
    // A name holding "/" or ".." would climb out of the folder when joined.
    if (!validSFTPName(name)) {
      if (name == "." || name == "..") continue;
      if (strict) return unusableNameError(prefix.size() > 1 ? prefix.substr(0, prefix.size() - 1) : prefix, name);
      ++l.leftOut;
      continue;
    }
    entry e;
    e.path = cleanPath(prefix + name);
    e.name = std::move(name);
    e.kind = a.kind();
    e.size = a.size;
    e.sizeKnown = a.sizeKnown;
    e.modified = a.modified;
    e.linkItem = a.isLink();
    if (a.modeKnown && !e.linkItem) e.mode = a.mode & 0xFFF;
    l.entries.push_back(std::move(e));
  }
  return std::nullopt;
}

fallible<listing> listFolder(wire& w, const std::string& folder, bool strict) {
  auto canonical = w.realpath(folder);
  if (!canonical) return canonical.failure();
  auto opened = w.call(sftp::OPENDIR, sftp::HANDLE, [&](fields& f) { f.str(*canonical); });
  if (!opened) return opened.failure();
  std::string handle = opened->blob();
  if (opened->err()) return *opened->err();

  listing l;
  l.path = *canonical;
  l.parent = folderOf(*canonical);
  const std::string prefix = *canonical == "/" ? "/" : *canonical + "/";
  auto decode = [&](cursor& c) { return appendNames(c, l, prefix, strict); };
  auto failure = w.readDir(handle, decode);
  if (!failure) sortEntries(l.entries);
  (void)w.closeHandle(handle);  // on success and failure alike; its answer changes nothing
  if (failure) return *failure;
  return l;
}

std::optional<error> followLinks(wire& w, listing& l) {
  std::vector<std::size_t> links;
  for (std::size_t i = 0; i < l.entries.size(); ++i) {
    entry& e = l.entries[i];
    if (!e.linkItem) continue;
    e.link = true;
    if (links.size() < sftpMaxLinks) links.push_back(i);
    else e.linkIssue = "limit";
  }
  if (links.empty()) return std::nullopt;

  // First pass: where each link leads (STAT follows it) and its canonical
  // target (REALPATH), two requests per link.
  std::vector<std::optional<attributes>> viaLink(links.size());
  std::vector<std::string> targets(links.size());
  auto failure = w.pipelined(
      links.size() * 2,
      [&](std::size_t k) {
        const std::string& path = l.entries[links[k / 2]].path;
        if (k % 2 == 0) return pathRequest{sftp::STAT, sftp::ATTRS, path};
        return pathRequest{sftp::REALPATH, sftp::NAME, path};
      },
      [&](std::size_t k, cursor& c, const std::optional<error>& e) {
        entry& en = l.entries[links[k / 2]];
        if (k % 2 == 1) {
          targets[k / 2] = canonicalTarget(c, e, en.path);
          return;
        }
        if (e) {
          en.linkIssue = sftpStatusOf(*e) == sftp::statusNoSuchFile ? "broken" : "unresolved";
          return;
        }
        attributes a = c.attrs();
        if (c.err()) {
          en.linkIssue = "unresolved";
        } else if (a.kind() == "folder") {
          en.kind = "folder";
          en.size = 0;
          en.sizeKnown = false;
          en.modified = a.modified;
        } else if (a.kind() == "file") {
          viaLink[k / 2] = a;
        } else {
          en.linkIssue = "unresolved";
        }
      });

  // Second pass: the target itself must be that same regular file, so a
  // file link never shows a size or a target it does not lead to.
  std::vector<std::size_t> files;
  if (!failure) {
    for (std::size_t j = 0; j < links.size(); ++j) {
      if (!viaLink[j]) continue;
      if (targets[j].empty()) l.entries[links[j]].linkIssue = "unresolved";
      else files.push_back(j);
    }
    failure = w.pipelined(
        files.size(),
        [&](std::size_t k) { return pathRequest{sftp::LSTAT, sftp::ATTRS, targets[files[k]]}; },
        [&](std::size_t k, cursor& c, const std::optional<error>& e) {
          std::size_t j = files[k];
          entry& en = l.entries[links[j]];
          const attributes& seen = *viaLink[j];
          attributes a;
          if (!e) a = c.attrs();
          if (e || c.err() || a.kind() != "file" || a.size != seen.size ||
              a.sizeKnown != seen.sizeKnown || a.modified != seen.modified) {
            en.linkIssue = "unresolved";
            return;
          }
          en.kind = "file";
          en.target = targets[j];
          en.size = a.size;
          en.sizeKnown = a.sizeKnown;
          en.modified = a.modified;
        });
  }
  sortEntries(l.entries);
  return failure;
}

}  // namespace corvidel
