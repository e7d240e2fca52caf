// Which texts from the page, a listing or an archive are acceptable as one
// item name, as the name of a new folder, as a saved folder path and as the
// path of a listed item.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvidel {

// The longest path text the page may send; the longest name a new folder may
// have, which is the longest name one folder of the file systems here can
// hold (NAME_MAX): ext4, XFS, Btrfs and tmpfs all stop at 255 bytes.
constexpr std::size_t maxPathBytes = 4096;
constexpr std::size_t maxFolderNameBytes = 255;

// True when the name is longer than one folder of a file system can hold
// (over 255 bytes). A name the user types is refused for it first, with
// nameLengthProblem (core/problem.hpp), before anything is made or sent.
bool overlongName(std::string_view name);

// One path element: not empty, not "." or "..", no "/" and no NUL byte, so
// joining it to a folder can never reach outside that folder.
bool validName(std::string_view name);

// A name the user types for a new folder or a rename: a valid name of fewer
// than 256 bytes of valid UTF-8, without Unicode white space at either end,
// not hidden (no leading "."), without backslash and without control
// characters of the Latin-1 range.
bool validFolderName(std::string_view name);

// 1 to 4096 bytes of valid UTF-8 without control characters of the Latin-1 range.
bool cleanPathText(std::string_view text);

// Clean path text that begins with "/" and is already in its clean form:
// no repeated slash, no "." or ".." element, no trailing slash but on "/".
bool validRemoteFolder(std::string_view text);
bool validLocalFolder(std::string_view text);

// The path of one existing item, absolute and in its clean form: 1 to 4096
// bytes of valid UTF-8 without NUL. Unlike a folder path the user saves or
// types, it may hold control characters: Linux and the servers allow them
// in names, and the item was listed with them.
bool validItemPath(std::string_view text);

// No control character of the Latin-1 range (U+0000-U+001F, U+007F-U+009F)
// in well-formed UTF-8.
bool freeOfControls(std::string_view text);

// A name of an item to copy or to archive, and a name read from an archive:
// a valid name of fewer than 256 bytes of valid UTF-8 without control
// characters of the Latin-1 range (a backslash is allowed, as Linux allows it).
bool validArchiveItemName(std::string_view name);

// A local folder as the page sends it for an archive or a copy: begins with
// "/", is in its clean form and holds no CR, LF or NUL. Whether it exists is
// not asked.
bool validLocalFolderPath(std::string_view path);

// Well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF.
bool validUTF8(std::string_view text);

// A name as a message shows it, in quotation marks: control characters, NUL
// and bytes that are not UTF-8 written as \xNN, cut after `limit` bytes, so
// that a hostile name cannot break or flood the line; "an empty name" for "".
std::string shownName(std::string_view name, std::size_t limit = 64);
// The error of the kind unusableName for a name a server listed in `folder`
// that is no single usable path element ("../x", "a/b", a NUL, empty): the
// error of that kind holds the folder, its wrapper the name as shownName
// shows it.
error unusableNameError(std::string_view folder, std::string_view name);

// The text without the bytes that are not part of well-formed UTF-8.
std::string validUTF8Only(std::string_view text);
// Well-formed UTF-8 cut to at most `limit` bytes by removing whole characters
// from its end.
std::string clipUTF8(std::string text, std::size_t limit);

}  // namespace corvidel
