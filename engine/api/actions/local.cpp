/*
 * Answers requests about folders on this computer by handing paths to the local and settings
 * modules and wrapping what comes back in a response. The two default-folder actions also pass
 * through withSettingsNotice, so a waiting settings notice can travel with their answer.
 */
#include "api/actions/local.hpp"

#include "api/actions/store.hpp"
#include "local/local_listing.hpp"
#include "local/new_folder.hpp"
#include "store/settings.hpp"

namespace corvidel {

response localListingRequest(app& a, const context&, request& req) {
  auto folder = listLocal(startLocalPath(a.data, req.path));
  if (!folder) return failed(explain("Open local folder", folder.failure()));
  response r;
  r.list = std::move(*folder);
  return r;
}

response mkdirLocalRequest(app&, const context&, request& req) {
  // mkdirLocal returns a value only when something went wrong; an empty optional means success.
  if (auto p = mkdirLocal(req.path, req.name)) return failed(*p);
  return {};
}

response defaultLocalPathRequest(app& a, const context&, request& req) {
  response r;
  // The setter answers with the path setDefaultLocalPath returned, which need not be the text of
  // the request.
  if (req.action == "set-default-local-path") {
    auto stored = setDefaultLocalPath(a.data, req.path);
    if (!stored) return failed(stored.failure());
    r.defaultLocalPath = *stored;
    return withSettingsNotice(a, std::move(r));
  }
  r.defaultLocalPath = defaultLocalPath(a.data);
  return withSettingsNotice(a, std::move(r));
}

actionRows localActions() {
  using enum admission;
  static constexpr actionRow rows[] = {
      {"local", browse, localListingRequest},
      {"mkdir-local", late, mkdirLocalRequest},
      {"default-local-path", gated, defaultLocalPathRequest},
      {"set-default-local-path", gated, defaultLocalPathRequest},
  };
  return rows;
}

}  // namespace corvidel
