/*
 * Connects the search, folder size and text editing tools to the dispatcher. Small builders copy
 * request fields into the tools' own types, and small wrappers turn their results into responses.
 * Searches and size walks are registered under an id chosen by the caller, which lets a second
 * request follow or cancel one that is still running. Edit sessions live in a.edits and are
 * reached by id through one handler for all edit actions.
 */
#include "api/actions/tools.hpp"

#include "tools/folder_size.hpp"
#include "tools/remote_edit.hpp"
#include "tools/search.hpp"
#include "tools/text_edit.hpp"
#include "transfer/bandwidth_limit.hpp"

namespace corvidel {

namespace {

// Used for local files and for edit sessions alike. The expect members carry the modified time,
// size and hash the caller gives for the file, along with its wish to force the write.
textSave saveOf(const request& req) {
  textSave s;
  s.path = req.path;
  s.name = req.name;
  s.text = req.text;
  s.bom = req.bom;
  s.lineEnding = req.lineEnding;
  s.expect.modified = req.expectModified;
  s.expect.size = req.expectSize;
  s.expect.sha256 = req.expectSha256;
  s.expect.force = req.force;
  return s;
}

response withText(result<textDocument> doc) {
  if (!doc) return failed(doc.takeFailure());
  response r;
  r.textDoc = std::move(*doc);
  return r;
}

response withEdit(result<editSession> s) {
  if (!s) return failed(s.takeFailure());
  response r;
  r.edit = std::move(*s);
  return r;
}

// Fills both the document and the session, so the caller gets the text together with the state of
// the session it belongs to.
response withEditText(result<editText> t) {
  if (!t) return failed(t.takeFailure());
  response r;
  r.textDoc = std::move(t->doc);
  r.edit = std::move(t->session);
  return r;
}

// The id is a separate argument because a search sends searchId and a size walk sends sizeId; the
// other fields are shared.
walkRequest walkOf(const request& req, std::string id) {
  walkRequest w;
  w.side = req.side;
  w.path = req.path;
  w.name = req.name;
  w.pattern = req.pattern;
  w.mode = req.mode;
  w.caseSensitive = req.caseSensitive;
  w.id = std::move(id);
  w.profile = req.profile;
  w.connectionId = req.connectionId;
  return w;
}

}  // namespace

response searchRequest(app& a, const context& ctx, request& req) {
  auto found = searchAction(a.servers(), a.searches, ctx, walkOf(req, req.searchId));
  if (!found) return failed(found.takeFailure());
  response r;
  r.search = std::move(*found);
  return r;
}

response searchControlRequest(app& a, const context&, request& req) {
  // A malformed id gets an empty answer, not an error, and never reaches the registry.
  if (!validJobId(req.searchId)) return {};
  if (req.action == "cancel-search") {
    a.searches.cancel(req.searchId);
    return {};
  }
  // If no search is found under the id, this default result is the answer, so asking after the
  // search has ended is not an error.
  searchResult progress;
  if (auto op = a.searches.find(req.searchId)) {
    // Relaxed order is enough: the count is only shown as progress, and no other data is read on
    // the strength of it.
    progress.scanned = op->scanned.load(std::memory_order_relaxed);
    progress.running = true;
  }
  response r;
  r.search = std::move(progress);
  return r;
}

response folderSizeRequest(app& a, const context& ctx, request& req) {
  auto measured = folderSizeAction(a.servers(), a.sizes, ctx, walkOf(req, req.sizeId));
  if (!measured) return failed(measured.takeFailure());
  response r;
  r.folderSize = std::move(*measured);
  return r;
}

response cancelFolderSizeRequest(app& a, const context&, request& req) {
  // The answer is the same whether or not a walk was cancelled.
  if (validJobId(req.sizeId)) a.sizes.cancel(req.sizeId);
  return {};
}

response localTextReadRequest(app&, const context&, request& req) { return withText(localTextRead(req.path, req.name)); }

response localTextWriteRequest(app&, const context&, request& req) { return withText(localTextWrite(saveOf(req))); }

response editRequest(app& a, const context& ctx, request& req) {
  // Built afresh for each request. The bandwidth scope is wrapped in a callback, so the limit is
  // looked up when the editor asks for it and not already here.
  editPlace place{a.edits, a.servers(), [&a] { return bandwidthScopeFor(a.bandwidth()); }, a.transfers.limits.stall};
  if (req.action == "edit-start") {
    editTarget t{req.profile, req.path, req.name, req.kind, req.connectionId};
    auto started = editStart(place, ctx, t);
    if (!started) return failed(started.takeFailure());
    response r;
    r.edit = std::move(started->session);
    r.notice = started->notice;
    return r;
  }
  if (req.action == "edit-open") return withEdit(editOpen(place, req.id));
  if (req.action == "edit-status") {
    response r;
    r.edits = editStatus(place);
    return r;
  }
  if (req.action == "edit-upload") return withEdit(editUpload(place, ctx, req.id, req.force, req.connectionId));
  if (req.action == "edit-close") {
    if (auto p = editClose(place, req.id)) return failed(*p);
    return {};
  }
  if (req.action == "edit-read") return withEditText(editRead(place, req.id));
  if (req.action == "edit-write") return withEditText(editWrite(place, req.id, saveOf(req)));
  // Each edit row below has its branch above, so this is reached only if a row is added without
  // one.
  return failed(unknownActionProblem());
}

actionRows toolActions() {
  using enum admission;
  using enum tabLock;
  // Only starting and uploading an edit name the tab lock and check the id. The other edit rows
  // are admitted as browse, including the write into a session, while a write to a local file is
  // gated.
  static constexpr actionRow rows[] = {
      // Name search and folder sizes.
      {"search", browse, searchRequest, checksId},
      {"search-progress", early, searchControlRequest},
      {"cancel-search", early, searchControlRequest},
      {"folder-size", browse, folderSizeRequest, checksId},
      {"cancel-folder-size", browse, cancelFolderSizeRequest},
      // The built-in editor and the edit sessions of server files.
      {"local-text-read", browse, localTextReadRequest},
      {"local-text-write", gated, localTextWriteRequest},
      {"edit-start", gated, editRequest, checksId, tab},
      {"edit-open", browse, editRequest},
      {"edit-status", browse, editRequest},
      {"edit-upload", gated, editRequest, checksId, tab},
      {"edit-close", browse, editRequest},
      {"edit-read", browse, editRequest},
      {"edit-write", browse, editRequest},
  };
  return rows;
}

}  // namespace corvidel
