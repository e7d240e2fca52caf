// libFuzzer target for other programs' site lists: the XML reader, FileZilla's
// path notation and the three readers with the import accumulator behind
// them. The first byte chooses the reader; the rest is the file's text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/names.hpp"
#include "core/profile.hpp"
#include "servers/site_import.hpp"
#include "servers/site_lists.hpp"
#include "servers/xml_reader.hpp"

namespace {

using namespace corvidel;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::size_t depthOf(const xmlNode& n) {
  std::size_t deepest = 0;
  for (const xmlNode& c : n.children) deepest = std::max(deepest, depthOf(c));
  return deepest + 1;
}

std::size_t countOf(const xmlNode& n) {
  std::size_t count = 1;
  for (const xmlNode& c : n.children) count += countOf(c);
  return count;
}

// What every import hands on: checked rows within the limits, labels that
// are text of at most 120 bytes.
void checkImport(const siteImport& rows) {
  check(rows.imported.size() <= maxImportRows);
  check(rows.skipped.size() <= maxListedSkips);
  for (const importedSite& row : rows.imported) {
    check(!checked(row.profile).fault);
    check(row.profile.key.empty());
    check(row.name.size() <= maxImportNameBytes && validUTF8(row.name) && !row.name.empty());
    check(row.folder.size() <= maxImportNameBytes && validUTF8(row.folder));
    check(row.group.size() <= 100 && validUTF8(row.group));
  }
  for (const skippedSite& s : rows.skipped) check(s.name.size() <= maxImportNameBytes && validUTF8(s.name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto top = parseXML(text)) {
        check(!top->empty());
        std::size_t count = 0;
        for (const xmlNode& n : *top) {
          check(depthOf(n) <= maxXMLDepth);
          count += countOf(n);
        }
        check(count <= maxXMLElements);
      }
      break;
    case 1:
      if (auto path = fileZillaPath(text)) check(!path->empty() && (*path)[0] == '/');
      break;
    case 2: {
      siteImport rows;
      if (importWinSCP(text, rows)) checkImport(rows);
      break;
    }
    case 3: {
      siteImport rows;
      if (importFileZilla(text, rows)) checkImport(rows);
      break;
    }
    case 4: {
      siteImport rows;
      if (importCyberduck(text, rows)) checkImport(rows);
      break;
    }
  }
  return 0;
}
