// New folders on this computer ("mkdir-local").
#pragma once

#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/problem.hpp"

namespace corvidel {

struct app;
struct request;
struct response;

// Creates the one folder `name` inside the existing folder `parent`, with
// the mode 0777 narrowed by the process's file-creation mask. Two creations
// of one name race in the file system: one succeeds, the other answers
// DESTINATION_EXISTS.
std::optional<problem> mkdirLocal(const std::string& parent, const std::string& name);

// Serves "mkdir-local" with `path` and `name`.
response mkdirLocalRequest(app& a, const context& ctx, request& req);

}  // namespace corvidel
