// Rows dragged out of the panels to the file manager. The page asks for a
// native drag while the left button is down (`corvidelDragOut`). Rows of
// this computer go as a file list, which the file manager copies itself.
// Server rows are promised: GTK has no file promises, so their list exists
// only when a program reads it after the drop. Then each row gets a new
// private folder in the data folder, the page queues its download there
// (`corvidelPromise`), and once the page reports the job's end
// (`corvidelDragDone`) the downloaded files are handed over, or the reason
// they are not. A read before the drop (a program peeking while the drag
// passes) gets nothing and starts nothing. The private folders go at the
// next start.
#pragma once

#include "bridge_messages.hpp"

namespace corvidel::shell {

struct corvidelApp;

// Remembers the view's last button press and motion, where a drag starts.
void watchMouse(corvidelApp& app);
// Removes the private folders of earlier runs.
void clearOldDragFolders(corvidelApp& app);

void beginFileDrag(corvidelApp& app, const bridgeBody& body);
void promiseDone(corvidelApp& app, const bridgeBody& body);

}  // namespace corvidel::shell
