// Calls of action handlers as the dispatcher makes them: on the engine
// state, with a context, on a request of their own.
#pragma once

#include <string>

#include "api/app.hpp"

namespace corvidel::testing {

inline response call(actionHandler handler, app& a, request r = {}, const context& ctx = context()) {
  return handler(a, ctx, r);
}

// A request naming one saved server, and whether to mark it.
inline request siteRequest(std::string siteId, bool favorite = false) {
  request r;
  r.siteId = std::move(siteId);
  r.favorite = favorite;
  return r;
}

// A request of one page tab.
inline request tabRequest(std::string connectionId) {
  request r;
  r.connectionId = std::move(connectionId);
  return r;
}

}  // namespace corvidel::testing
