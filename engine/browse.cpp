#include "browse.hpp"

#include <shared_mutex>

#include "app.hpp"

namespace corvidel {

response browse(app& a, const context& ctx, const request& req, action_handler handler) {
  // Reads of this computer never wait behind a connect or disconnect, so
  // only server reads hold the registry for reading.
  std::shared_lock<std::shared_mutex> registry;
  if (req.action != "local") registry = std::shared_lock(a.connection);
  if (!handler) return failed(unknownActionProblem());
  request copy = req;
  return handler(a, ctx, copy);
}

}  // namespace corvidel
