#include "servers/server_folders.hpp"

#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "local/new_folder.hpp"
#include "servers/ftp_remote.hpp"
#include "ssh/sftp.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/ssh.hpp"

namespace corvidel {

namespace {

// A full path without NUL. A relative path would be read against the home
// folder, not the folder the user meant, and a NUL cannot travel in an FTP
// command, while OpenSSH's server drops a session whose request names one.
bool fullServerPath(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

// A session that ended under a listing is told as a listing's problem: the
// server that never answered within the limit, or the connection that ended.
problem listingEnded(const context& ctx, const context& listing) {
  auto why = listing.err();
  if (!ctx.done() && why && why->type() == error::kind::deadline)
    return issue("List server folder", "CONNECTION_CLOSED", "The server stopped answering",
                 "The folder could not be listed in time. Check the network and the server, then refresh the "
                 "folder.");
  return issue("List server folder", "CONNECTION_CLOSED", "The connection ended",
               "Reconnect, then refresh the folder.");
}

result<listing> listSFTP(const serverAccess& s, const context& ctx, const profile& p, const std::string& path) {
  std::optional<listing> out;
  const context listing = ctx.withTimeout(sessionListLimit);
  auto failure = openSession(s.ssh, listing, withHeldPassword(s.conns, p), sessionListLimit, false,
                             [&](wire& w) -> std::optional<problem> {
                               auto l = listFolder(w, path);
                               if (!l) return explain("List server folder", l.failure());
                               if (auto e = followLinks(w, *l)) return explain("List server folder", *e);
                               out = std::move(*l);
                               return std::nullopt;
                             });
  if (failure && failure->code == "CONNECTION_CLOSED") return listingEnded(ctx, listing);
  if (failure) return *failure;
  return std::move(*out);
}

}  // namespace

result<listing> listServerFolder(const serverAccess& s, const context& ctx, const std::string& connectionId,
                                 const profile& p, const std::string& path) {
  if (!path.empty() && !fullServerPath(path))  // "": the home folder
    return issue("List server folder", "INVALID_PATH", "Open a folder by its full path",
                 "Enter a server path that starts with /, such as /var/www.");
  if (!isSFTP(p)) return listFTP(s, ctx, connectionId, p, path);
  return listSFTP(s, ctx, p, path);
}

std::optional<problem> makeServerFolder(const serverAccess& s, const context& ctx,
                                        const std::string& connectionId, const profile& p,
                                        const std::string& path, const std::string& name) {
  if (auto tooLong = nameLengthProblem("Create folder", name)) return tooLong;
  if (!validFolderName(name)) return invalidFolderName();
  // A line break cannot travel in an FTP command either.
  if (!fullServerPath(path) || path.find_first_of("\r\n") != std::string::npos)
    return issue("Create folder", "INVALID_PATH", "Open the parent folder first",
                 "Open the server folder where you want to create the new folder.");
  const std::string folder = cleanPath(path + "/" + name);
  if (!isSFTP(p)) return mkdirFTP(s, ctx, connectionId, p, folder);
  return openSession(s.ssh, ctx, withHeldPassword(s.conns, p), sessionListLimit, false,
                     [&](wire& w) -> std::optional<problem> {
                       auto e = w.mkdir(folder);
                       if (!e) return std::nullopt;
                       // Servers answer "failure" (4) or "exists" (11) for a
                       // name that is taken; only a look tells it apart from
                       // a missing parent.
                       int status = sftpStatusOf(*e);
                       if ((status == sftp::statusFailure || status == sftp::statusFileExists) &&
                           w.stat(folder))
                         return folderNameInUse();
                       return explain("Create folder", *e);
                     });
}

}  // namespace corvidel
