// The page files the engine carries, embedded into the binary at build time.
#pragma once

#include <span>
#include <string_view>

namespace corvidel {

struct embeddedFile {
  std::string_view path;   // below the page folder, without a leading "/" ("index.html")
  std::string_view bytes;
};

// Every embedded file, sorted by path.
std::span<const embeddedFile> embeddedFiles();

// One embedded file's contents, or nothing.
const embeddedFile* findEmbedded(std::string_view path);

}  // namespace corvidel
