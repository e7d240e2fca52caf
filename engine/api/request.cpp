#include "api/request.hpp"

namespace corvidel {

std::optional<request> decodeRequest(std::string_view body) {
  auto value = parseStrictJSON(body, json_fields::hasField<request>);
  if (!value) return std::nullopt;
  request r;
  // The literal null decodes to the empty request, which the dispatcher
  // refuses as an unknown action.
  if (value->is_null()) return r;
  if (json_fields::decodeRecord(*value, r)) return std::nullopt;
  return r;
}

}  // namespace corvidel
