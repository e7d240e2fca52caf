// Calls of the archive actions as the dispatcher makes them, on an engine
// state of a temporary data folder.
#pragma once

#include <string>
#include <vector>

#include "api/actions/zip.hpp"
#include "api/app.hpp"

namespace corvidel::testing {

inline response archiveCall(app& a, std::string action, request r, const context& ctx = context()) {
  r.action = std::move(action);
  if (r.action == "archive-list") return archiveListRequest(a, ctx, r);
  if (r.action == "archive-preview") return archivePreviewRequest(a, ctx, r);
  if (r.action == "archive-unstage") return unstageArchiveRequest(a, ctx, r);
  return archiveRequest(a, ctx, r);
}

inline request archiveListing(std::string display) {
  request r;
  r.path = std::move(display);
  return r;
}

// archive-extract of names from the folder `display` into `destination`.
inline request extraction(std::string display, std::vector<std::string> names, std::string destination,
                          bool overwrite = false, std::string transferId = {}) {
  request r;
  r.path = std::move(display);
  r.names = std::move(names);
  r.destination = std::move(destination);
  r.overwrite = overwrite;
  r.transferId = std::move(transferId);
  return r;
}

// unzip-local of the archive `name` in `folder`.
inline request wholeExtraction(std::string folder, std::string name, std::string transferId = {}) {
  request r;
  r.path = std::move(folder);
  r.name = std::move(name);
  r.transferId = std::move(transferId);
  return r;
}

// zip-local of names in `folder` into `archiveName`.
inline request compression(std::string folder, std::vector<std::string> names, std::string archiveName,
                           std::string transferId = {}) {
  request r;
  r.path = std::move(folder);
  r.names = std::move(names);
  r.archiveName = std::move(archiveName);
  r.transferId = std::move(transferId);
  return r;
}

inline std::string codeOfAnswer(const response& r) { return r.error ? r.error->code : "none"; }

// The display path of an archive's root.
inline std::string rootOf(const std::string& archive) { return archive + " \xE2\x80\xBA"; }

}  // namespace corvidel::testing
