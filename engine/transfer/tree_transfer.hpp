// A folder copied one item after another: the destination folder made (or
// accepted when merging or resuming), the plan's folders and files in plan
// order, files already at the destination kept when a copy resumes, and
// every problem after the destination exists ending the whole run in its
// stop form. The protocols bring their readers, folder creators and file
// copiers; the parallel run over SFTP shares the steps of one file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "ssh/sftp.hpp"
#include "transfer/tree_plan.hpp"

namespace corvidel {

class transferProgress;

// Makes one destination folder.
using folderCreator = std::function<std::optional<problem>(const std::string& folder)>;
// Copies one file of the plan into the target folder.
using fileCopier = std::function<std::optional<problem>(const treeItem& item, const std::string& folder)>;

// What a folder resume looks at: the item at a target (none when nothing is
// there), and the clean-up of a destination folder's own leftovers.
struct treeResume {
  std::function<result<std::optional<destinationFile>>(const std::string& target)> existing;
  std::function<std::optional<problem>(const std::string& folder)> cleanup;
};

// What one worker copies with.
struct treeCopier {
  fileCopier copyFile;
  std::optional<treeResume> resume;
};

// The end of a run: the files found already present, and its problem.
struct treeRun {
  std::size_t present = 0;
  std::optional<problem> fault;
};

// Creates one destination folder; an existing one passes only with merge
// and only when it is a real folder (DESTINATION_EXISTS otherwise).
[[nodiscard]] std::optional<problem> mkdirLocalTree(const std::string& folder, bool merge);
// A new server folder gets `mode` when given, else the server's own;
// `existed`, when given, tells whether the folder was there already.
[[nodiscard]] std::optional<problem> mkdirSFTPTree(wire& w, const std::string& folder, bool merge,
                                                   std::optional<std::uint32_t> mode = std::nullopt,
                                                   bool* existed = nullptr);

// The resume functions on this computer.
treeResume localTreeResume();

// The reader with every call counted as activity of the progress, so that
// reading a large tree keeps the stall watch quiet.
folderReader countedReader(const folderReader& reader, transferProgress& progress);

// Plans the source with the reader (each read counted as activity) and runs
// the plan one item after another.
treeRun treeWork(const context& ctx, const std::string& source, const std::string& destination,
                 transferProgress& progress, const folderReader& reader, treeNames names, const folderCreator& create,
                 const fileCopier& copy, const treeResume* resume, transferFilter* filter = nullptr);
// True for a plan that pick patterns left empty: the transfer is done.
bool pickedNothing(const treePlan& plan, const transferFilter* filter);
// The one-at-a-time run of a plan.
treeRun resumeTree(const context& ctx, const treePlan& plan, const std::string& destination,
                   transferProgress& progress, const folderCreator& create, const fileCopier& copy,
                   const treeResume* resume);

// One file: with resume functions, a target that already holds the same
// size and a time not earlier than the source's counts as present.
struct treeFileCopied {
  bool present = false;
  std::optional<problem> fault;
};
treeFileCopied copyTreeFile(const treeItem& item, const std::string& target, const std::string& folder,
                            transferProgress& progress, const fileCopier& copy, const treeResume* resume);

// The first steps of every run: the progress total, the destination folder
// and, when resuming, its clean-up. A problem ends the run.
[[nodiscard]] std::optional<problem> startTree(const treePlan& plan, const std::string& destination,
                                               transferProgress& progress, const folderCreator& create,
                                               const treeResume* resume);
// One folder item of a run: created, cleaned up when resuming, counted.
[[nodiscard]] std::optional<problem> makeTreeFolder(const treeItem& item, const std::string& destination,
                                                    transferProgress& progress, const folderCreator& create,
                                                    const treeResume* resume);

// A problem after the destination exists: no longer a warning, no retry,
// and where to look.
problem stopForm(problem p, const std::string& destination);
// The end of a run the context stopped.
problem treeStopped(const context& ctx);
// ALREADY_PRESENT for a resumed folder that kept files; none for 0.
std::optional<problem> presentNotice(std::size_t present);

}  // namespace corvidel
