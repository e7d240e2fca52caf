// Drops on the window from the file manager (a file list), taken by the shell
// ahead of WebKit: while such a drag moves over the window the page is asked
// which panel is under the pointer; on the drop the dragged items are
// checked on disk and handed to the page as entries with their paths. The
// window's own drag of panel rows, dropped back on it, goes to the page's
// drop between panels.
#pragma once

#include <gtk/gtk.h>

namespace corvidel::shell {

struct corvidelApp;

// Attaches the drop target to `holder`, the web view's parent.
void acceptFileDrops(corvidelApp& app, GtkWidget* holder);

}  // namespace corvidel::shell
