#include "api/api.hpp"

namespace corvidel {

std::optional<request> decodeRequest(std::string_view body) {
  auto value = parseJSON(body);
  if (!value) return std::nullopt;
  request r;
  // The literal null decodes to the empty request, which the dispatcher
  // refuses as an unknown action.
  if (value->is_null()) return r;
  if (json_fields::decode_record(*value, r)) return std::nullopt;
  return r;
}

std::string encodeResponse(const response& r) {
  std::string out;
  json_fields::write_record(out, r);
  return out;
}

}  // namespace corvidel
