#include "api/features.hpp"

#include "api/app.hpp"
#include "api/browse.hpp"
#include "servers/connections.hpp"
#include "api/dispatcher.hpp"
#include "servers/ftp_remote.hpp"
#include "ssh/host_keys.hpp"
#include "local/new_folder.hpp"
#include "transfer/saved_queue.hpp"
#include "servers/server_folders.hpp"
#include "store/settings.hpp"
#include "servers/sites.hpp"
#include "transfer/transfer.hpp"

namespace corvidel {

void startFeatures(app& a) {
  // Each feature registers its handlers here as it is added.

  // Connections, SFTP folders and host-key trust.
  setActionHandler("connect", [](app& a, const context& ctx, request& req) {
    return connectServer(a, ctx, req);
  });
  setActionHandler("disconnect", [](app& a, const context&, request& req) {
    return disconnectConn(a, req.connectionId);
  });
  setActionHandler("remote", remoteSFTP);
  setActionHandler("mkdir-remote", [](app& a, const context& ctx, request& req) {
    auto p = mkdirRemote(a, ctx, req);
    return p ? failed(*p) : response{};
  });
  setActionHandler("host-keys", [](app& a, const context&, request&) { return listHostKeys(a); });
  // FTP and FTPS: connect, listing, new folders, certificate pins, the demo server's login.
  startFTP(a);

  setActionHandler("forget-host-key",
                   [](app& a, const context&, request& req) { return forgetHostKey(a, req); });

  // Saved servers: the book, favourites, removal, remembered passwords.
  startSites(a);

  // This computer: listing, new folders and the default local folder.
  setActionHandler("local", localListingRequest);
  setActionHandler("mkdir-local", mkdirLocalRequest);
  setActionHandler("default-local-path", defaultLocalPathRequest);
  setActionHandler("set-default-local-path", defaultLocalPathRequest);

  // The saved transfer queue.
  setActionHandler("save-queue", saveQueueRequest);
  setActionHandler("load-queue", loadQueueRequest);

  // Transfers: the tracked single-file transfer, its progress and its stop.
  setActionHandler("transfer", [](app& a, const context& ctx, request& req) {
    return startTransfer(a, ctx, req);
  });
  setActionHandler("transfer-progress", [](app& a, const context&, request& req) {
    return transferProgressRequest(a, req.transferId);
  });
  setActionHandler("cancel-transfer", [](app& a, const context&, request& req) {
    return cancelTransfer(a, req.transferId);
  });
}

}  // namespace corvidel
