// The actions of transfers: a tracked transfer with its admission, its
// progress and its stop, and the saved queue.
#pragma once

#include "api/app.hpp"
#include "transfer/kept_session.hpp"

namespace corvidel {

response startTransfer(app& a, const context& ctx, request& req);            // transfer
// The same transfer whose history line names `shownSource` as its source;
// an SFTP file runs on `session` when one is given.
response startTransferShown(app& a, const context& ctx, request& req, const std::string& shownSource,
                            std::shared_ptr<keptSession> session = nullptr);
response transferProgressRequest(app& a, const context& ctx, request& req);  // transfer-progress
response cancelTransfer(app& a, const context& ctx, request& req);           // cancel-transfer
response queueRequest(app& a, const context& ctx, request& req);             // save-queue, load-queue
response bandwidthRequest(app& a, const context& ctx, request& req);         // bandwidth, set-bandwidth
response historyRequest(app& a, const context& ctx, request& req);           // history, history-clear, history-export
response transferFiltersRequest(app& a, const context& ctx, request& req);   // transfer-filters, set-transfer-filters

// The runners the tracking dispatches to: a folder transfer over SFTP or
// FTP, with the work gate's extra sessions and the tab's FTP connection.
transferAnswer runFolderTransfer(app& a, const context& ctx, const transferJob& job, transferProgress& progress);
transferAnswer runFTPTransfer(app& a, const context& ctx, const transferJob& job, transferProgress& progress);

// Copies within one side and moves: copy-local and duplicate-remote
// (tracked like a transfer), move-local and move-remote.
response copyRequest(app& a, const context& ctx, request& req);  // copy-local, duplicate-remote
response moveRequest(app& a, const context& ctx, request& req);  // move-local, move-remote

// A copy between servers: both sides admitted, each FTP side's connection
// held, then tracked; and its runner.
response startRelay(app& a, const context& ctx, request& req);  // transfer with direction "relay"
transferAnswer runRelay(app& a, const context& ctx, const transferJob& job, transferProgress& progress);

// The job a transfer request asks for, its profiles with the passwords
// their accounts hold; and the response of a tracked job's answer.
transferJob jobOf(app& a, const request& req);
response answerOf(transferAnswer t);
// A transfer request run from start to answer without the admission of the
// work gate: the caller admitted it, or it runs alone (tests).
response transferWithoutAdmission(app& a, const context& ctx, const request& req);

// The rows of the transfers' actions, and their start: the runners, the
// speed limit, verification, the history and the job patterns.
actionRows transferActions();
void startTransfers(app& a);

}  // namespace corvidel
