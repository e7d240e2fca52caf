// The actions of the file tools: rename and delete here and on the server.
#pragma once

#include "api/app.hpp"

namespace corvidel {

response changeLocalRequest(app& a, const context& ctx, request& req);   // rename-local, delete-local
response changeRemoteRequest(app& a, const context& ctx, request& req);  // rename-remote, delete-remote

}  // namespace corvidel
