// Every failure or warning the user sees is one `problem`: where it happened,
// a stable code, what went wrong and what to do next.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/json_fields.hpp"

namespace corvidel {

struct problem {
  std::string stage;
  std::string code;
  std::string title;
  std::string next;
  bool warning = false;
  bool noRetry = false;
  bool resumable = false;
  json certificate;  // the FTPS certificate to review and pin, when there is one
  json conflict;     // what changed under an edit session
  json changed;      // what changed in a local text file since it was opened

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("stage", &problem::stage), jf::always("code", &problem::code),
                     jf::always("title", &problem::title), jf::always("next", &problem::next),
                     jf::field("warning", &problem::warning),
                     jf::field("noRetry", &problem::noRetry),
                     jf::field("resumable", &problem::resumable),
                     jf::field("certificate", &problem::certificate),
                     jf::field("conflict", &problem::conflict),
                     jf::field("changed", &problem::changed));
  }
};

// A new problem with those four texts and no flag or attachment.
problem issue(std::string stage, std::string code, std::string title, std::string next);
// The same, marked as a warning: the work was done, with this to tell.
problem warningIssue(std::string stage, std::string code, std::string title, std::string next);

// BUSY: another request holds what this one needs.
problem busyProblem();
// UNKNOWN_ACTION: a request names no action this engine serves.
problem unknownActionProblem();

// DESTINATION_EXISTS for a file whose name is taken where it would go; the
// existing file is kept.
problem destinationFileExists(std::string_view stage);

// TREE_INVALID_NAME for a folder holding a name that cannot be used here; the
// first such name is told when known.
problem unusableNameIn(std::string_view stage, std::string_view folder, std::string_view firstName = {});
// The same for an error chain holding the kind unusableName, naming its folder
// and the name. A comparison answers its own problem for it.
problem unusableNameProblem(std::string_view stage, const error& chain);

// Translates an error with no code of its own into a problem for the stage.
// A system error number in the chain decides the code; a chain marked with
// the local folder it arose in (error::placed) has that folder, and for a
// full disk the room needed and free, told in the next step.
problem explain(std::string_view stage, const error& e);
[[nodiscard]] inline std::optional<problem> explain(std::string_view stage, const std::optional<error>& e) {
  if (!e) return std::nullopt;
  return explain(stage, *e);
}

// A store's problem (its code and title kept) whose next step names what
// kept the data folder from being written, when the chain says: a full disk
// (with the room needed and free when known), a used-up quota, a read-only
// disk (then noRetry), too many open files. Any other error leaves it as it is.
problem withStoreCause(problem p, const error& e);
[[nodiscard]] inline problem withStoreCause(problem p, const std::optional<error>& e) {
  return e ? withStoreCause(std::move(p), *e) : p;
}

// NAME_TOO_LONG under the stage for a name the user typed (a new folder, a
// new name, an archive) that no folder can hold (overlongName); nothing for
// a name that fits. Counted in bytes, as the file system counts.
std::optional<problem> nameLengthProblem(std::string_view stage, std::string_view name);

// A value or the problem that kept it from being made.
template <class T>
using result = outcome<T, problem>;


// 24 random bytes as 48 lower-case hexadecimal characters.
fallible<std::string> randomToken();
// n random bytes from the system's secure source.
[[nodiscard]] std::optional<error> randomBytes(void* out, std::size_t n);
// Bytes as lower-case hexadecimal, high nibble first.
std::string hexText(const unsigned char* bytes, std::size_t n);

}  // namespace corvidel
