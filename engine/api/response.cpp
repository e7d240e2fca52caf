/*
 * Turns a finished response into JSON text for the page.
 */
#include "api/response.hpp"

namespace corvidel {

std::string encodeResponse(const response& r) {
  std::string out;
  json_fields::writeRecord(out, r);
  return out;
}

}  // namespace corvidel
