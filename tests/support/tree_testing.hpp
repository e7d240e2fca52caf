// Folder trees for transfer tests: a sample tree with the names and shapes
// that break careless copies (empty folders and files, blanks, non-ASCII),
// a flat folder of many files, and a whole tree read back for comparison.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

namespace corvidel::testing {

// Writes the sample tree into the (existing) folder.
void sampleTree(const std::string& root);
// `count` files of `size` bytes each, named f0000, f0001, ...
void manyFiles(const std::string& folder, std::size_t count, std::size_t size);
// Folders `width` wide and `depth` deep with `files` files in each.
void foldersOfFiles(const std::string& root, int width, int depth, int files, std::size_t size);

// Every item below the root by relative path: "folder", "link", "other" or
// the file's bytes prefixed with "file:". The engine's own temporary names
// are in it too, so a test sees what was left.
std::map<std::string, std::string> treeOf(const std::string& root);
// Relative paths of the items whose name begins ".corvidel-".
std::size_t leftoversIn(const std::string& root);

// Hands every item below the root to the user (server fixtures the server
// account must change).
void giveTree(const std::string& root, const char* user);

// The threads of this process and its ssh children still attached.
int threadCount();
int sshChildren();

}  // namespace corvidel::testing
