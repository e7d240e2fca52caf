#include "servers/server_folders.hpp"

#include <atomic>

#include "api/app.hpp"
#include "api/dispatcher.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ssh/sftp.hpp"
#include "ssh/ssh.hpp"

namespace corvidel {

namespace {

std::atomic<ftpMkdir> ftpMkdirFn{nullptr};

problem nameTaken() {
  return issue("Create folder", "DESTINATION_EXISTS", "This name is already in use",
               "Choose a different name for the new folder.");
}

}  // namespace

void setFTPMkdir(ftpMkdir fn) { ftpMkdirFn = fn; }

response remoteSFTP(app& a, const context& ctx, request& req) {
  response out;
  out.error = openSession(a, ctx, req.profile, sessionListLimit, false,
                          [&](wire& w) -> std::optional<problem> {
                            auto l = w.list(req.path);
                            if (!l) return explain("List server folder", l.failure());
                            if (auto e = w.followLinks(*l))
                              return explain("List server folder", *e);
                            out.list = std::move(*l);
                            return std::nullopt;
                          });
  if (out.error) out.list.reset();
  return out;
}

std::optional<problem> mkdirRemote(app& a, const context& ctx, const request& req) {
  if (!validFolderName(req.name))
    return issue("Create folder", "INVALID_FOLDER_NAME", "Choose a valid folder name",
                 "Enter a visible folder name without slashes, control characters or spaces at "
                 "either end.");
  if (req.path.empty() || req.path.front() != '/' ||
      req.path.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return issue("Create folder", "INVALID_PATH", "Open the parent folder first",
                 "Open the server folder where you want to create the new folder.");
  const std::string folder = cleanPath(req.path + "/" + req.name);
  if (!isSFTP(req.profile)) {
    ftpMkdir fn = ftpMkdirFn;
    if (!fn) return unknownActionProblem();
    return fn(a, ctx, req, folder);
  }
  return openSession(a, ctx, req.profile, sessionListLimit, false,
                     [&](wire& w) -> std::optional<problem> {
                       auto e = w.mkdir(folder);
                       if (!e) return std::nullopt;
                       // Servers answer "failure" (4) or "exists" (11) for a
                       // name that is taken; only a look tells it apart from
                       // a missing parent.
                       int status = sftpStatusOf(*e);
                       if ((status == sftp::statusFailure || status == sftp::statusFileExists) &&
                           w.stat(folder))
                         return nameTaken();
                       return explain("Create folder", *e);
                     });
}

}  // namespace corvidel
