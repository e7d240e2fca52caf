#include "web_policy.hpp"

#include "web_address.hpp"

namespace corvidel::shell {

namespace {

bool onEngineOrigin(std::string_view uri, std::optional<std::uint16_t> port) {
  if (!port) return false;
  auto address = parseWebAddress(uri);
  return address && isEngineOrigin(*address, *port);
}

}  // namespace

bool navigationAllowed(std::string_view uri, frameKind target, std::optional<std::uint16_t> port) {
  return target == frameKind::main && onEngineOrigin(uri, port);
}

bool fileInputAllowed(frameKind frame, std::string_view pageURI, std::optional<std::uint16_t> port,
                      bool haveWindow) {
  return frame == frameKind::main && haveWindow && onEngineOrigin(pageURI, port);
}

fileChooserSetup fileChooserFor(bool inputAllowsMultiple) {
  fileChooserSetup setup;
  setup.multiple = inputAllowsMultiple;
  return setup;
}

}  // namespace corvidel::shell
