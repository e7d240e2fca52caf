// The FTP and FTPS halves of edit sessions.
#include "tools/remote_edit.hpp"

namespace corvidel {

namespace {
problem ftpEditUnavailable() {
  return issue("Edit file", "EDIT_UNAVAILABLE", "The server does not report the file size",
               "Without a size Corvidel cannot tell whether the file changed before uploading. Use SFTP, or "
               "download and upload the file yourself.");
}
}  // namespace

std::optional<problem> downloadFTPEdit(editPlace&, const context&, editSession&) { return ftpEditUnavailable(); }

result<editMeta> ftpEditUpload(editPlace&, const context&, const editSession&, const std::string&, bool) {
  return ftpEditUnavailable();
}

}  // namespace corvidel
