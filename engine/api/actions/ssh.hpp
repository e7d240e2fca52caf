// The actions of server trust: the list of trusted servers (SSH host keys
// and FTPS certificates) and forgetting one of them.
#pragma once

#include "api/app.hpp"

namespace corvidel {

response listHostKeys(app& a, const context& ctx, request& req);   // host-keys
response forgetHostKey(app& a, const context& ctx, request& req);  // forget-host-key

}  // namespace corvidel
