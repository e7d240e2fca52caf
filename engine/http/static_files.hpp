// A static file handler over a read-only set of files with no modification
// times: "/" serves index.html, folders redirect to their "/" form and list
// their entries, files carry a content type from their extension and honour
// single byte ranges. No Last-Modified and no entity tag are sent.
#pragma once

#include <span>

#include "http/embedded_files.hpp"
#include "http/http_server.hpp"

namespace corvidel {

httpAnswer serveStatic(const httpRequest& req, std::span<const embeddedFile> files);

// The content type for a file name by its extension.
std::string contentTypeFor(std::string_view name);

}  // namespace corvidel
