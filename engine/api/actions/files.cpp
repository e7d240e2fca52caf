/*
 * Carries out the file tools' actions on both panels by turning each request into an item and
 * passing it to the file code. Local and remote handlers run in pairs: the remote ones also take
 * the app's servers and the request's context, the local ones need neither. Rename and delete
 * share one path and are told apart by a flag on the item. Except for chmod, an outcome is either
 * a failure or a filled response, and a change that succeeds answers with an empty one.
 */
#include "api/actions/files.hpp"

#include "files/file_actions.hpp"
#include "files/permissions.hpp"
#include "files/preview.hpp"
#include "files/text_compare.hpp"

namespace corvidel {

// Copies the fields and leaves the request as it was, so callers can still read it afterwards. The
// rename flag is not set here; changeOf does that.
itemRequest itemOf(const request& req) {
  itemRequest item;
  item.path = req.path;
  item.name = req.name;
  item.kind = req.kind;
  item.newName = req.newName;
  item.remotePath = req.remotePath;
  item.profile = req.profile;
  item.connectionId = req.connectionId;
  return item;
}

namespace {

response withPreview(result<filePreview> shown) {
  if (!shown) return failed(shown.takeFailure());
  response r;
  r.preview = std::move(*shown);
  return r;
}

// The item of a rename, or else of a delete.
itemRequest changeOf(const request& req, bool rename) {
  itemRequest item = itemOf(req);
  item.rename = rename;
  return item;
}

response changeLocal(const itemRequest& item) {
  // The Trash location stays in the engine: the page needs only the outcome.
  auto changed = changeLocalEntryAt(item);
  if (!changed) return failed(changed.takeFailure());
  return {};
}

response changeRemote(app& a, const context& ctx, const itemRequest& item) {
  // The result here is a problem or nothing, the reverse of the local call: a value means the
  // change failed.
  if (auto p = changeRemoteEntry(a.servers(), ctx, item)) return failed(*p);
  return {};
}

}  // namespace

response renameLocalRequest(app&, const context&, request& req) { return changeLocal(changeOf(req, true)); }

response deleteLocalRequest(app&, const context&, request& req) { return changeLocal(changeOf(req, false)); }

response renameRemoteRequest(app& a, const context& ctx, request& req) {
  return changeRemote(a, ctx, changeOf(req, true));
}

response deleteRemoteRequest(app& a, const context& ctx, request& req) {
  return changeRemote(a, ctx, changeOf(req, false));
}

response previewLocalRequest(app&, const context&, request& req) { return withPreview(previewLocal(itemOf(req))); }

response previewRemoteRequest(app& a, const context& ctx, request& req) {
  return withPreview(previewRemote(a.servers(), ctx, itemOf(req)));
}

response chmodRemoteRequest(app& a, const context& ctx, request& req) {
  // The fields are filled by position, so this order must match the declaration of chmodRequest.
  // Two neighbouring flags swapped by mistake would still compile.
  chmodRequest c{req.path,    req.name,          req.kind,         req.chmodMode, req.recursive, req.applyTo,
                 req.dryRun, req.allowSpecial, req.profile, req.connectionId};
  // Result and fault are both passed on without a test, so an answer that has both keeps what was
  // done next to the error.
  chmodAnswer answer = chmodRemote(a.servers(), ctx, c, a.transfers.limits.stall);
  response r;
  r.chmod = std::move(answer.result);
  r.error = std::move(answer.fault);
  return r;
}

response textDiffRequest(app& a, const context& ctx, request& req) {
  auto compared = compareTextFiles(a.servers(), ctx, itemOf(req));
  if (!compared) return failed(compared.takeFailure());
  response r;
  r.textDiff = std::move(*compared);
  return r;
}

actionRows fileActions() {
  using enum admission;
  using enum tabLock;
  // Rows that work on the server carry checksId, and those that change something there also take
  // the tab's lock. Previews and the text comparison only read, so they run in the browse group
  // without it.
  static constexpr actionRow rows[] = {
      {"rename-local", gated, renameLocalRequest},
      {"delete-local", gated, deleteLocalRequest},
      {"rename-remote", gated, renameRemoteRequest, checksId, tab},
      {"delete-remote", gated, deleteRemoteRequest, checksId, tab},
      {"preview-local", browse, previewLocalRequest},
      {"preview-remote", browse, previewRemoteRequest, checksId},
      {"text-diff", browse, textDiffRequest, checksId},
      {"chmod-remote", gated, chmodRemoteRequest, checksId, tab},
  };
  return rows;
}

}  // namespace corvidel
