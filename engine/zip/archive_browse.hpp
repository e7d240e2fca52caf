// A local zip archive opened for one request: its open file and reader and
// its index. Browsing lists one folder of the tree and previews one file of
// it; nothing in an archive is ever changed.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/listing.hpp"
#include "core/problem.hpp"
#include "core/unique_fd.hpp"
#include "files/preview.hpp"
#include "system/rooted.hpp"
#include "zip/archive_index.hpp"

namespace corvidel {

// Entries larger than this are not read for a preview.
inline constexpr std::uint64_t archivePreviewLimit = 10 * 1024 * 1024;

// An archive file opened through its folder, without following a link or
// waiting on a special file; held open for the whole request.
struct openedArchive {
  rooted folder;
  uniqueFd file;
  struct stat st {};
  std::unique_ptr<zipReader> reader;
};
// FILE_REQUIRED, ENTRY_CHANGED or ZIP_INVALID (next step `invalidNext`),
// else `explain` under the stage.
result<openedArchive> openArchive(const std::string& path, const std::string& stage,
                                  const std::string& invalidNext);

struct loadedArchive {
  archivePlace place;
  openedArchive opened;
  archiveIndex index;
};
// Parses, opens and indexes; INVALID_PATH for a path that names no archive.
result<loadedArchive> loadArchive(std::string_view display, const std::string& stage);

struct archiveListed {
  listing list;
  archiveListInfo info;
};
// "archive-list".
result<archiveListed> listArchive(std::string_view display);
// "archive-preview".
result<filePreview> previewArchive(std::string_view display, std::string_view name);

}  // namespace corvidel
