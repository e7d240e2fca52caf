/*
 * Builds the answers that tell a user why a download, upload, copy or move was refused or fell
 * short. A function hands `issue` a stage, a code, a title and a next step, in that order, and
 * keeps no state. Stages that belong to one operation are fixed here, while functions taking
 * `stage` let the caller name its own. Two codes, FILE_REQUIRED and INVALID_DESTINATION, are each
 * used by two functions, so the code alone does not tell which text was made.
 */
#include "transfer/transfer_problems.hpp"

#include <cstdio>
#include <string>

namespace corvidel {

problem serverFileChanged() {
  return issue("Read server file", "SOURCE_CHANGED", "The server file changed during the download",
               "The download was not saved. Wait until the file is no longer being updated, refresh the server "
               "folder and try again.");
}

// Shares its code with regularDestinationRequired; here the source is at fault, there the
// destination.
problem downloadFileRequired() {
  return issue("Open server file", "FILE_REQUIRED", "Choose a file to download",
               "Open a folder and select an individual file.");
}

problem regularDestinationRequired(std::string_view stage) {
  return issue(std::string(stage), "FILE_REQUIRED", "Only regular files can be replaced",
               "Choose a destination that is not a folder or link.");
}

problem invalidTransferItem() {
  return issue("Choose item", "INVALID_TRANSFER", "Choose a file or folder",
               "Refresh the source folder and select an item again.");
}

problem ftpReplaceUnavailable() {
  return issue("Replace file", "FTP_REPLACE_UNAVAILABLE", "Use SFTP to replace server files",
               "FTP uploads create a separate copy. Use SFTP for confirmed replacement.");
}

// Made with `warningIssue`, since the upload itself stands and just its mode is off. `%04o` pads
// to four octal digits, so 420 reads as "0644"; a 32-bit value needs at most 11 digits, which fits
// the buffer.
problem privatePermissionsKept(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return warningIssue("Set file permissions", "PERMISSIONS_NOT_SET", "The file was uploaded with private permissions",
                      std::string("The server did not accept mode ") + text +
                          ". If a website cannot read the file, change its permissions in your hosting control "
                          "panel.");
}

problem copyItemsInvalid(std::string_view stage) {
  return issue(std::string(stage), "COPY_INVALID", "Choose items to copy",
               "Refresh the folder and select the items again.");
}

problem noFreeCopyName(std::string_view stage) {
  return issue(std::string(stage), "COPY_NAME_UNAVAILABLE", "No free name was found for the copy",
               "Rename or remove earlier copies, then try again.");
}

// Unlike noFreeCopyName, this is about one fixed name, so the advice is another folder.
problem nameInUseThere(std::string_view stage) {
  return issue(std::string(stage), "DESTINATION_EXISTS", "This name is already in use",
               "Choose another folder. The existing item was kept.");
}

problem entryChanged(std::string_view stage) {
  return issue(std::string(stage), "ENTRY_CHANGED", "The item has changed",
               "Refresh the folder, then check the item before trying again.");
}

problem localFolderNotOpen(std::string_view stage) {
  return issue(std::string(stage), "INVALID_PATH", "Open the local folder first",
               "Refresh the local folder and try again.");
}

// Same code as destinationFolderInvalid, but the advice allows only a folder on this computer.
problem localDestinationInvalid(std::string_view stage) {
  return issue(std::string(stage), "INVALID_DESTINATION", "Choose an existing local folder",
               "Enter the full path of a folder on this computer.");
}

problem destinationFolderInvalid(std::string_view stage) {
  return issue(std::string(stage), "INVALID_DESTINATION", "Choose a destination folder",
               "Enter the full path of an existing folder on the same computer or server.");
}

problem serverFolderRequired(std::string_view stage) {
  return issue(std::string(stage), "FOLDER_REQUIRED", "Choose an existing folder",
               "Enter the full path of a folder on this server.");
}

}  // namespace corvidel
