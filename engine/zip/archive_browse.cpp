/*
 * Opens a zip file from a local path, indexes it and answers from that index: one folder as a
 * listing, or one file as a preview. Both requests run the same chain, openArchive inside
 * loadArchive, and own the loaded archive until they return, so the descriptor, the reader and the
 * tree nodes stay valid while in use. The listing needs the index alone; the preview also reads
 * the entry's data, and checks its length against the size the index gives.
 */
#include "zip/archive_browse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/names.hpp"
#include "core/paths.hpp"
#include "files/file_actions.hpp"
#include "files/preview.hpp"
#include "system/file_io.hpp"
#include "transfer/transfer_problems.hpp"

namespace corvidel {

namespace {

problem notArchive(const std::string& stage, const std::string& next) {
  return issue(stage, "ZIP_INVALID", "This is not a readable .zip archive", next);
}

}  // namespace

result<openedArchive> openArchive(const std::string& path, const std::string& stage,
                                  const std::string& invalidNext) {
  auto folder = rooted::open(folderOf(path));
  if (!folder) return explain(stage, folder.failure());
  const std::string name = baseName(path);
  auto looked = folder->lstat(name, rooted::links::never);
  if (!looked) return explain(stage, looked.failure());
  if (!S_ISREG(looked->st_mode))
    return issue(stage, "FILE_REQUIRED", "Choose a .zip file",
                 "Only regular .zip files open as archives. Links and folders do not.");
  // Without following a link and without waiting: a FIFO swapped in since
  // the look would otherwise hold the open for good.
  auto file = folder->openAt(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, rooted::links::never);
  if (!file) {
    if (file.failure().is(ELOOP) || file.failure().is(ENXIO)) return entryChanged(stage);
    return explain(stage, file.failure());
  }
  openedArchive out{std::move(*folder), std::move(*file), {}, nullptr};
  auto seen = statFile(out.file.get());
  if (!seen) return explain(stage, error::system(seen.failure().number(), "fstat " + path));
  out.st = *seen;
  // The name may have passed to another file between the look and the open. Device and inode
  // number must both match, or the regular file checked above is not the one now held.
  if (!S_ISREG(out.st.st_mode) || out.st.st_dev != looked->st_dev || out.st.st_ino != looked->st_ino)
    return entryChanged(stage);
  // O_NONBLOCK mattered for the open alone. It is taken off once the file is known to be regular,
  // before the reader gets the descriptor, which out.file goes on owning.
  if (auto e = setBlocking(out.file.get())) return explain(stage, error::system(e->number(), "fcntl " + path));
  auto reader = zipReader::open(out.file.get());
  if (!reader) {
    // A system error such as EIO is reported as itself; EINVAL and failures of another kind mean
    // that the content is no readable archive.
    if (reader.failure().type() == error::kind::system && !reader.failure().is(EINVAL))
      return explain(stage, reader.failure());
    return notArchive(stage, invalidNext);
  }
  out.reader = std::move(*reader);
  return out;
}

result<loadedArchive> loadArchive(std::string_view display, const std::string& stage) {
  auto place = parseArchivePath(display);
  if (!place) return archiveInvalidPath(stage);
  auto opened = openArchive(place->archive, stage,
                            "The file may be damaged or use a format Corvidel does not support.");
  if (!opened) return opened.takeFailure();
  // The size comes from the fstat of the open file, not from the earlier look at its name.
  auto index = indexArchive(*opened->reader, static_cast<std::int64_t>(opened->st.st_size));
  if (!index) return index.takeFailure();
  return loadedArchive{std::move(*place), std::move(*opened), std::move(*index)};
}

result<archiveListed> listArchive(std::string_view display) {
  const std::string stage = "Open archive";
  auto loaded = loadArchive(display, stage);
  if (!loaded) return loaded.takeFailure();
  archiveNode* folder = loaded->index.tree.find(loaded->place.inner);
  if (!folder || !folder->dir) return archiveEntryMissing(stage);
  const std::string& archive = loaded->place.archive;
  const std::string& inner = loaded->place.inner;

  archiveListed out;
  out.list.path = archiveDisplayPath(archive, inner, true);
  // At the archive's top the parent is the real folder that holds the file. Further in it is one
  // step up: "a/b" leads to "a", and "a" to the archive's top.
  if (inner.empty()) {
    out.list.parent = folderOf(archive);
  } else {
    const std::size_t slash = inner.rfind('/');
    out.list.parent = slash == std::string::npos ? archiveDisplayPath(archive, "", true)
                                                 : archiveDisplayPath(archive, inner.substr(0, slash), true);
  }
  for (const auto& [name, child] : folder->children) {
    entry e;
    e.name = name;
    const std::string rel = inner.empty() ? name : inner + "/" + name;
    e.path = archiveDisplayPath(archive, rel, child->dir);
    // Only files turn into "other" over an issue; a folder keeps its kind, and its issue travels
    // in archiveIssue.
    e.kind = child->dir ? "folder" : !child->issue.empty() ? "other" : "file";
    if (!child->dir && child->file) {
      e.size = child->file->size;
      e.sizeKnown = true;
    }
    if (child->file) e.modified = child->file->modified;
    e.archiveIssue = child->issue;
    out.list.entries.push_back(std::move(e));
  }
  sortEntries(out.list.entries);
  out.info.archive = archive;
  out.info.folder = inner;
  out.info.entries = static_cast<std::int64_t>(loaded->index.tree.nodes);
  out.info.skipped = std::move(loaded->index.skipped.skipped);
  out.info.skippedCount = loaded->index.skipped.skippedCount;
  return out;
}

result<filePreview> previewArchive(std::string_view display, std::string_view name) {
  const std::string stage = "Preview file";
  if (!validName(name) || name.find('\\') != std::string_view::npos) return archiveEntryMissing(stage);
  auto loaded = loadArchive(display, stage);
  if (!loaded) return loaded.takeFailure();
  const std::string& inner = loaded->place.inner;
  archiveNode* node = loaded->index.tree.find(inner.empty() ? std::string(name) : inner + "/" + std::string(name));
  if (!node) return archiveEntryMissing(stage);
  if (node->dir || !node->issue.empty() || !node->file)
    return archiveIssueProblem(stage, node->dir ? "folder" : node->issue);
  const zipEntryInfo& info = *node->file;
  // Tested before the buffer is allocated, because the size is whatever the archive declares.
  // Exactly 10 MiB still passes.
  if (info.size > archivePreviewLimit)
    return tooLargeToPreview();
  auto stream = loaded->opened.reader->openEntry(info);
  if (!stream) return damagedArchive();
  // The extra byte reveals data that runs on past the declared size. With a size of 5, a stream of
  // 4 bytes ends with got at 4 and one of 6 fills the buffer; both then fail the comparison with
  // info.size. An empty entry still gets one byte of room, so its end is really read.
  std::string bytes(static_cast<std::size_t>(info.size) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    long n = (*stream)->read(bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if ((*stream)->fault() == zipDataFault::unsupported) return archiveIssueProblem(stage, "unsupported");
      return damagedArchive();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != info.size) return damagedArchive();
  bytes.resize(got);
  const auto size = static_cast<std::int64_t>(got);
  if (auto p = previewAllowed(std::string_view(bytes).substr(0, std::min<std::size_t>(got, 12)), size)) return *p;
  return classifyPreview(name, bytes);
}

}  // namespace corvidel
