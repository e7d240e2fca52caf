// A hook for the shell's own tests, and for them only: it does nothing
// unless the environment variable CORVIDEL_SHELL_TEST names a folder, which
// no user sets. With it the shell appends what happens to "events" in that
// folder (one line each: a word, a blank, a detail; addresses without their
// fragment, so the page's token is never written; among them the shell's
// pid, its display and the engine's pid), saves a snapshot of the page as
// "page.png" once it has loaded, and acts for the user when a test drops a
// command file there:
//   navigate     "go <address>" or "open <address>": the page asks to go
//                there, or for a new window there
//   file-input   "single" or "multiple": the page shows a file input and
//                clicks it; the files it receives are reported
//   choose       a path the open file chooser is answered with (read when
//                the chooser opens; without it the chooser is cancelled)
//   eval         the body of an async function run in the page (its
//                globals only: the page's script is a module); reported as
//                "eval ok <answer as JSON>" or "eval error <message>"
//   where        reports the view's top left corner in the window's surface
//                ("view <x> <y>")
//   close        answers the alert when one is up, else closes the window
// Nothing of this changes the shell when the variable is not set.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace corvidel::shell {

struct corvidelApp;

namespace testHook {

void report(std::string_view event, std::string_view detail = {});
void started(corvidelApp& app);
void navigation(bool allowed, bool newWindow, std::string_view uri);
void pageLoaded(corvidelApp& app, const char* uri);
void alertShown(GtkWindow* alert);
// A chooser of the shell is up; `description` says which
// ("accept=<label> multiple=<0|1> action=<open|folder|save>...").
void fileChooserShown(GtkFileChooserNative* chooser, const std::string& description);

}  // namespace testHook
}  // namespace corvidel::shell
