// SHA-256 of a file's content that is sure to belong to the file the caller
// listed: identity, kind, size and time are compared before the open, at the
// open and after the last byte, no path runs through a link, and exactly the
// listed number of bytes must arrive. Any doubt is CONTENT_CHANGED.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/context.hpp"
#include "core/listing.hpp"
#include "core/problem.hpp"

namespace corvidel {

class rooted;
class wire;

// One read per block, one block buffer per call.
inline constexpr std::size_t contentBlock = 32768;

problem contentChanged();
// COMPARISON_CANCELLED for a stop, COMPARISON_TIMEOUT otherwise.
problem comparisonInterrupted(const context& ctx);

struct contentRead {
  std::size_t n = 0;
  bool eof = false;
};
using contentReader = std::function<fallible<contentRead>(char* buffer, std::size_t capacity)>;

// The digest loop over any reader, expecting exactly `size` bytes.
result<std::string> hashContent(const context& ctx, std::uint64_t size, const contentReader& read);
// A file below the root on this computer; `e.name` is its relative path.
result<std::string> hashLocalContent(const context& ctx, const rooted& root, const entry& e);
// A file below the server folder `root`; `e.path` must be root + "/" + name.
result<std::string> hashSFTPContent(const context& ctx, wire& w, const std::string& root, const entry& e);
bool validContentPath(const std::string& root, const entry& e);

}  // namespace corvidel
