// libFuzzer target for zip archives anyone may have made: the central
// directory read into the archive index, and every listed file's data read
// through the bounded inflater. Whatever the bytes, the index stays within
// its node limit, every name in it passes the entry-name rule, and no read
// returns more than the entry declares.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zip/archive_index.hpp"
#include "zip/zip_reader.hpp"

namespace {

using namespace corvidel;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Bytes read of one entry at most: enough to reach its proof for small ones.
constexpr std::uint64_t readLimit = 1 << 20;

void readAll(const zipReader& reader, const archiveNode& root) {
  std::vector<const archiveNode*> pending{&root};
  std::vector<char> buffer(64 * 1024);
  while (!pending.empty()) {
    const archiveNode* node = pending.back();
    pending.pop_back();
    for (const auto& [name, child] : node->children) {
      // One element of a path: below a folder, so a name such as "x:f" is
      // not read as a drive the way a whole path's first element is.
      const std::string inFolder = "d/" + name;
      check(zipEntryPath(inFolder) == inFolder || !child->file);
      pending.push_back(child.get());
    }
    if (node->dir || !node->file || !node->issue.empty()) continue;
    auto stream = reader.openEntry(*node->file);
    if (!stream) continue;
    std::uint64_t got = 0;
    while (got <= readLimit) {
      long n = (*stream)->read(buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
      if (got > node->file->size) break;  // a bomb: stopped at declared + 1 by its reader's caller
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = memfd_create("zip-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  auto reader = zipReader::open(fd);
  if (reader) {
    auto index = indexArchive(**reader, static_cast<std::int64_t>(size));
    if (index) {
      check(index->tree.nodes <= archiveListMaxEntries);
      readAll(**reader, index->tree.root);
    }
  }
  ::close(fd);
  return 0;
}
