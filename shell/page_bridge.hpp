// The page bridge: the seven message handlers the page posts to, their
// guard and dispatch, and the small desktop features behind five of them
// (the launcher count and title, notifications and their click, the preview,
// the pickers and the appearance). The two drag handlers go on to the drag
// and drop with the file manager.
#pragma once

#include <webkit/webkit.h>

namespace corvidel::shell {

struct corvidelApp;

// Registers the handlers on the view's content manager, in the page's own
// script world, before the view exists.
void registerBridge(corvidelApp& app, WebKitUserContentManager* content);
// The application's actions the bridge needs (a notification's click).
void installBridgeActions(corvidelApp& app);
// The window's colours for "light" or "dark".
void applyAppearance(corvidelApp& app, const char* word);

}  // namespace corvidel::shell
