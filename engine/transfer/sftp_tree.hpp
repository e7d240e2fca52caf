// A folder over SFTP: the server folder reader of a session, the resume
// functions on the server, the file copiers of both directions, and the
// choice between the parallel run and the one-at-a-time run.
#pragma once

#include <functional>
#include <string>

#include "core/context.hpp"
#include "ssh/sftp.hpp"
#include "transfer/parallel_tree.hpp"
#include "transfer/transfer.hpp"
#include "transfer/tree_transfer.hpp"
#include "transfer/upload_sweep.hpp"

namespace corvidel {

// Records one copied file for verification: its name below the folder, the
// copy on this computer and the copy on the server.
using copyNote = std::function<void(const std::string& name, const std::string& localCopy,
                                    const std::string& serverCopy)>;

// One level of a server folder over the session; the folder itself must be
// a folder, not a link, and every name of it must be one this computer can
// hold (a name left out would be a file silently missing from the copy).
folderReader sftpFolderReader(wire& w);

// The resume functions on the server, over the session.
treeResume sftpTreeResume(wire& w);

// The copiers of one lane: `stop` cancels the single copies.
fileCopier sftpUploader(wire& w, const transferJob& job, transferProgress& progress, const context& stop,
                        const copyNote& note);
fileCopier sftpDownloader(wire& w, const transferJob& job, transferProgress& progress, const context& stop,
                          const copyNote& note);

// Copies the job's folder into `destination` over the session, in parallel
// when the session offers more than one lane or extra sessions can be had.
// An upload that merges into server folders already there sweeps them of
// crash leftovers (`sweeps` as for sweepSFTPUploads); a resume's clean-up
// removes every leftover anyway.
treeRun sftpTreeWith(const context& ctx, wire& w, const transferJob& job, const std::string& destination,
                     transferProgress& progress, const sftpExtraSessions& extras, const copyNote& note,
                     uploadSweeps* sweeps = nullptr);

}  // namespace corvidel
