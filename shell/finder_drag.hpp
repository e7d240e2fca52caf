// The checks shared by drops from the file manager and drags to it. No GTK
// here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge_messages.hpp"

namespace corvidel::shell::finderDrag {

// The most items of one drag, either way.
inline constexpr std::size_t limit = 500;
inline constexpr std::size_t pathMost = 4096;
inline constexpr std::size_t nameMost = 255;

// Absolute, at most 4096 bytes, no NUL, no "." or ".." piece.
bool localPath(const std::string& path);
// One path element: not empty, not "." or "..", at most 255 bytes, no "/"
// and no NUL.
bool name(const std::string& name);
// The item's type (S_IFREG, S_IFDIR, S_IFLNK, ...), a final link not
// followed; none when it cannot be read.
std::optional<mode_t> type(const std::string& path);

// One dropped item as the page takes it.
struct dropEntry {
  std::string path;    // absolute, without a final "/"
  std::string name;    // its last piece
  std::string kind;    // "file" or "folder": for a link, its target's
  bool link = false;   // the item is a symbolic link
  std::string target;  // a link's fully resolved path
};

// A dropped local path as an entry: a regular file, a folder, or a link
// whose resolved target is one of those; none for anything else (sockets,
// FIFOs, devices, broken links) and for paths or names that fail the checks.
std::optional<dropEntry> entryFor(std::string path);
// The entries of a drop: none at all for more than `limit` paths, else those
// that give one.
std::vector<dropEntry> entriesFor(const std::vector<std::string>& paths);
// The entries as the page function takes them (a JSON list).
bridgeBody entriesJSON(const std::vector<dropEntry>& entries);

// --- drags to the file manager ------------------------------------------

// One row the page drags out: a local path, or a server path (a link's
// target for a link row).
struct outItem {
  std::string path, name, kind;
};
struct outDrag {
  std::string side;  // "local" or "remote"
  std::vector<outItem> items;
};
// The page's `corvidelDragOut` body, refused whole when any part fails: 1 to
// 500 items, each with a valid name and a kind "file" or "folder"; a local
// item must exist (a final link not followed) and end in its name; a server
// path must be 1 to 4096 bytes without NUL.
std::optional<outDrag> outItems(const bridgeBody& body);

// What a file manager is told when a promised download fails.
inline constexpr const char* folderFailureText = "Corvidel could not download to this folder.";
inline constexpr const char* startFailureText = "Corvidel could not start this download.";
inline constexpr const char* unfinishedText = "The download did not finish.";
inline constexpr std::size_t failureMost = 500;

// The downloads promised to a file manager, each waiting under its id for
// the page's report of its job's end. Everything runs on the main thread.
class promises {
 public:
  using finished = std::function<void(bool ok, const std::string& message)>;
  // Files the promise `id`; `done` is called once, when it ends.
  void file(const std::string& id, finished done);
  // Ends the promise `id` when it is pending; false when it is not.
  bool finish(const std::string& id, bool ok, const std::string& message);
  // The page's `corvidelDragDone` body {id, ok, error}: ends its promise
  // with the error's first 500 characters ("The download did not finish."
  // without one). A body of another form, an unknown id or a second report
  // changes nothing (false).
  bool report(const bridgeBody& body);
  std::size_t pending() const { return pending_.size(); }

 private:
  std::map<std::string, finished> pending_;
};

// Private folders for promised downloads, in "<data>/drag-out/": a new one
// (mode 0700) per promise, or none when it cannot be made; the files the
// file manager copied from them go at the next start.
inline constexpr const char* dragFolderName = "drag-out";
std::optional<std::string> newDragFolder(const std::string& dataFolder);
// Removes everything in "<data>/drag-out/", walking folders without
// following a link; false when something stayed.
bool clearDragFolders(const std::string& dataFolder);
// The one item a download left in a private folder, or none.
std::optional<std::string> downloadedItem(const std::string& folder);

}  // namespace corvidel::shell::finderDrag
