// Whole archives: a new .zip of selected local items (`zip-local`), a .zip
// extracted into a new folder beside it (`unzip-local`), and every archive
// operation as a tracked run: registered under the page's transfer id,
// limited to 24 hours, watched for stalls, and reworded when it was stopped.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "transfer/transfer.hpp"
#include "zip/archive_extract.hpp"

namespace corvidel {

// "zip-local": the items `names` of the folder `path` into a new archive
// `archiveName` beside them, never replacing anything.
result<archiveDone> compressLocal(const archiveOperation& op, const std::string& path,
                                  const std::vector<std::string>& names, const std::string& archiveName);
// "unzip-local": the archive `name` of the folder `path` into a new folder
// of `destination` ("" for `path`), named after the archive. The folder is
// built under a hidden temporary name and named only when complete.
result<archiveDone> unzipLocal(const archiveOperation& op, const std::string& path, const std::string& name,
                               const std::string& destination);
// The new folder's name for an archive: the name without ".zip", trailing
// dots and blanks; "Archive" when nothing usable is left.
std::string archiveFolderName(std::string_view name);

// Runs one archive operation as a tracked operation. `beforeRead` is the
// tests' hold on every read of data.
struct archiveRun {
  std::optional<archiveDone> done;
  std::optional<problem> error;
};
using archiveBody = std::function<result<archiveDone>(const archiveOperation&)>;
archiveRun runArchive(transferTracking& tracking, const context& ctx, const std::string& transferId,
                      const std::string& stage, const archiveBody& body,
                      const std::function<void(const context&)>& beforeRead = nullptr);

}  // namespace corvidel
