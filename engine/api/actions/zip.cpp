/*
 * Serves the zip actions by handing each request to the archive functions and moving their results
 * into the response. Listing and preview are plain reads in the browse group, while compressing,
 * staging and both kinds of extraction share archiveRequest, which picks a body and lets
 * runArchive run it as a tracked operation. Removing a staging folder is a direct action outside
 * the work gate.
 */
#include "api/actions/zip.hpp"

#include "zip/archive_zip.hpp"

namespace corvidel {

response archiveListRequest(app&, const context&, request& req) {
  auto listed = listArchive(req.path);
  if (!listed) return failed(listed.takeFailure());
  response r;
  r.list = std::move(listed->list);
  r.archiveList = std::move(listed->info);
  return r;
}

response archivePreviewRequest(app&, const context&, request& req) {
  auto shown = previewArchive(req.path, req.name);
  if (!shown) return failed(shown.takeFailure());
  response r;
  r.preview = std::move(*shown);
  return r;
}

// Each body captures the request by reference, so it may run only while this call is active;
// runArchive hands back the finished run before the return.
response archiveRequest(app& a, const context& ctx, request& req) {
  std::string stage;
  archiveBody body;
  if (req.action == "zip-local") {
    stage = "Compress to .zip";
    body = [&](const archiveOperation& op) { return compressLocal(op, req.path, req.names, req.archiveName); };
  } else if (req.action == "archive-stage") {
    stage = "Prepare upload from archive";
    body = [&](const archiveOperation& op) { return stageArchive(op, a.data, req.path, req.names); };
  } else if (req.action == "archive-extract") {
    stage = "Extract from archive";
    body = [&](const archiveOperation& op) {
      return extractArchive(op, req.path, req.names, req.destination, req.overwrite);
    };
  } else {
    // Any action not named above lands here, so a new row that uses this handler needs its own
    // branch or it will unzip.
    stage = "Extract archive";
    body = [&](const archiveOperation& op) { return unzipLocal(op, req.path, req.name, req.destination); };
  }
  archiveRun run = runArchive(a.transfers, ctx, req.transferId, stage, body, a.archiveBeforeRead);
  if (run.error) return failed(*run.error);
  response r;
  // run.done is read only after run.error has been ruled out.
  r.archive = std::move(run.done->archive);
  r.destination = std::move(run.done->destination);
  return r;
}

response unstageArchiveRequest(app& a, const context&, request& req) {
  if (auto p = unstageArchive(a.data, req.path)) return failed(*p);
  return {};
}

actionRows zipActions() {
  using enum admission;
  static constexpr actionRow rows[] = {
      {"archive-list", browse, archiveListRequest},
      {"archive-preview", browse, archivePreviewRequest},
      {"archive-extract", gated, archiveRequest},
      {"archive-stage", gated, archiveRequest},
      {"zip-local", gated, archiveRequest},
      {"unzip-local", gated, archiveRequest},
      {"archive-unstage", direct, unstageArchiveRequest},
  };
  return rows;
}

}  // namespace corvidel
