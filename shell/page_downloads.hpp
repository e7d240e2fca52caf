// Files the engine's own page makes for the user to keep (the transfer
// history as CSV, the settings file) arrive as downloads of blob: and data:
// addresses; each is offered in a save dialog. Every other download is
// cancelled at once.
#pragma once

#include <webkit/webkit.h>

namespace corvidel::shell {

struct corvidelApp;

void watchDownloads(corvidelApp& app, WebKitNetworkSession* session);

}  // namespace corvidel::shell
