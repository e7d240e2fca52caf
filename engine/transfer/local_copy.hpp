// Copies within one side: the free copy names ("report copy.pdf",
// "report (kopi).pdf"), and the copy of files and folders on this computer
// into a folder of this computer. Nothing is ever replaced: a taken name is
// skipped for the next free copy name, or refused. Links and special files
// are never copied; they are counted as skipped.
//
// A local copy plans the whole selection before it writes anything, so an
// oversized selection or a folder copied into itself fails with nothing
// written. Every file is written under a hidden temporary name and given
// its name without replacing once complete, and a top folder is built whole
// under a hidden name and named at the end, so neither a stop nor a killed
// engine leaves half a file or half a tree under a final name. An unfinished
// top folder is removed with everything in it, never following a link, and
// what a killed copy left behind is swept at the start of the next one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"

namespace corvidel {

class transferProgress;

// Most items (folders included) and bytes of file data one local copy takes.
inline constexpr std::uint64_t copyMaxEntries = 100000;
inline constexpr std::uint64_t copyMaxBytes = 50ULL << 30;

// What a copy made, the answer's `copy`.
struct copyResult {
  std::vector<std::string> names;  // the names the copies got, in selection order
  std::uint64_t files = 0, folders = 0, bytes = 0;
  std::uint64_t skipped = 0;  // links, special files and names that are not UTF-8
  bool server = false;        // the server made the copy itself

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("names", &copyResult::names), jf::always("files", &copyResult::files),
                     jf::always("folders", &copyResult::folders), jf::always("bytes", &copyResult::bytes),
                     jf::field("skipped", &copyResult::skipped), jf::field("server", &copyResult::server));
  }
};

// The n-th copy name of an item (n = 0: the name itself). A file's extension
// begins at its last "." unless that is its first character; "da" names
// copies in Danish.
std::string copyName(const std::string& name, bool isFile, int n, const std::string& naming);
// The candidates in order: the name alone, or with `rename` the names for
// n = 0 to 999 that are usable as item names.
std::vector<std::string> copyNames(const std::string& name, bool isFile, bool rename, const std::string& naming);

// What a local copy is asked to do.
struct localCopyRequest {
  std::string path;         // the folder holding the items
  std::string destination;  // the target folder; empty: `path`
  std::vector<std::string> names;
  std::string onConflict;  // "", "rename" or "fail"
  std::string copyNaming;
};

struct copyOutcome {
  copyResult copy;
  std::string destination;  // the target folder, on success
  std::optional<problem> fault;
};

copyOutcome copyLocal(const context& ctx, transferProgress& progress, const localCopyRequest& req);

}  // namespace corvidel
