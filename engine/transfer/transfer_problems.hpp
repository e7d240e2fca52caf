// The problems that several kinds of transfer, copy and move answer alike,
// each made here once so the texts cannot drift apart.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/problem.hpp"

namespace corvidel {

// --- downloads and uploads ---------------------------------------------------

// SOURCE_CHANGED: the server file changed while it was read; nothing was saved.
problem serverFileChanged();
// FILE_REQUIRED: a download names a server item that is not a file.
problem downloadFileRequired();
// FILE_REQUIRED: the destination a copy is to replace is not a regular file.
problem regularDestinationRequired(std::string_view stage);
// INVALID_TRANSFER: the item is neither a file nor a folder.
problem invalidTransferItem();
// FTP_REPLACE_UNAVAILABLE: FTP cannot replace a server file safely.
problem ftpReplaceUnavailable();
// PERMISSIONS_NOT_SET, a warning: the server kept the temporary file's private
// mode instead of `mode`.
problem privatePermissionsKept(std::uint32_t mode);

// --- copies and moves --------------------------------------------------------

// COPY_INVALID: the selection to copy cannot be used.
problem copyItemsInvalid(std::string_view stage);
// COPY_NAME_UNAVAILABLE: every name a copy may take is in use.
problem noFreeCopyName(std::string_view stage);
// DESTINATION_EXISTS: the item's own name is in use in the destination folder.
problem nameInUseThere(std::string_view stage);
// ENTRY_CHANGED: the item is no longer what the panel showed.
problem entryChanged(std::string_view stage);
// INVALID_PATH: the local folder the work starts from is not a usable path.
problem localFolderNotOpen(std::string_view stage);
// INVALID_DESTINATION: the destination is not a usable local folder path.
problem localDestinationInvalid(std::string_view stage);
// INVALID_DESTINATION: the destination is not a usable folder path on either side.
problem destinationFolderInvalid(std::string_view stage);
// FOLDER_REQUIRED: the server destination is not a folder.
problem serverFolderRequired(std::string_view stage);

}  // namespace corvidel
