/*
 * Builds folder trees for transfer tests, reads them back as a map that two trees can be compared
 * by, and counts threads and ssh children through /proc. The map from treeOf also feeds
 * leftoversIn and giveTree, so both see the same items, and both read the files' contents on the
 * way. The builders expect their root to exist.
 */
#include "tree_testing.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "test_support.hpp"
#include "transfer_testing.hpp"

namespace corvidel::testing {

namespace {

void folder(const std::string& path) { ::mkdir(path.c_str(), 0755); }

void walk(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
  const std::string here = rel.empty() ? root : root + "/" + rel;
  for (const std::string& name : namesIn(here)) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string path = root + "/" + r;
    struct stat st {};
    // lstat keeps links from being followed, so a link to a parent folder cannot cause endless
    // recursion. An item that vanished since the listing is left out.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[r] = "folder";
      walk(root, r, out);
    } else if (S_ISREG(st.st_mode)) {
      out[r] = "file:" + readFile(path);
    } else {
      out[r] = S_ISLNK(st.st_mode) ? "link" : "other";
    }
  }
}

int countIn(const std::string& folder, const char* name) {
  int n = 0;
  for (const std::string& entry : namesIn(folder)) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(folder + "/" + entry + "/stat");
    // The program name stands in brackets and may hold brackets itself, so its end is the last
    // ')'.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (!name) {
      ++n;
      continue;
    }
    // After the ')' come a blank, the state letter and a blank, so the parent's id starts at close
    // + 4: in "123 (ssh) S 77" that is index 12. An ended but unreaped child still counts.
    if (close + 4 > stat.size() || std::atoi(stat.c_str() + close + 4) != ::getpid()) continue;
    if (stat.substr(open + 1, close - open - 1) == name) ++n;
  }
  return n;
}

}  // namespace

void sampleTree(const std::string& root) {
  writeFile(root + "/a.txt", pattern(3000, 1));
  writeFile(root + "/empty.txt", "");
  writeFile(root + "/with blank.txt", pattern(40'000, 2));
  writeFile(root + "/\xc3\xa6\xc3\xb8\xc3\xa5 \xc3\xbc.txt", pattern(70'000, 3));  // "æøå ü.txt"
  folder(root + "/empty folder");
  folder(root + "/sub dir");
  folder(root + "/sub dir/nested");
  writeFile(root + "/sub dir/nested/deep.bin", pattern(300'000, 4));
  writeFile(root + "/sub dir/\xc3\xbc.txt", pattern(10, 5));
  folder(root + "/sub dir/nested/empty");
}

void manyFiles(const std::string& dir, std::size_t count, std::size_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04zu", i);
    // The index is the seed, so neighbouring files differ, while files 26 apart, such as f0000 and
    // f0026, hold the same bytes.
    writeFile(dir + "/" + name, pattern(size, static_cast<int>(i)));
  }
}

void foldersOfFiles(const std::string& root, int width, int depth, int files, std::size_t size) {
  // The root itself gets no files. Width 2, depth 2 and 3 files make 2 + 4 = 6 folders and 18
  // files.
  if (depth == 0) return;
  for (int i = 0; i < width; ++i) {
    const std::string sub = root + "/d" + std::to_string(i);
    folder(sub);
    manyFiles(sub, static_cast<std::size_t>(files), size);
    foldersOfFiles(sub, width, depth - 1, files, size);
  }
}

std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  walk(root, "", out);
  return out;
}

std::size_t leftoversIn(const std::string& root) {
  std::size_t n = 0;
  for (const auto& [rel, kind] : treeOf(root)) {
    auto slash = rel.rfind('/');
    // Compares the last path part only; 10 is the length of the prefix, and a shorter name cannot
    // match.
    if (rel.compare(slash == std::string::npos ? 0 : slash + 1, 10, ".corvidel-") == 0) ++n;
  }
  return n;
}

void giveTree(const std::string& root, const char* user) {
  // An unknown user leaves the tree as it is. lchown changes a link itself, not what it points to.
  passwd* pw = ::getpwnam(user);
  if (!pw) return;
  (void)!::lchown(root.c_str(), pw->pw_uid, pw->pw_gid);
  for (const auto& [rel, kind] : treeOf(root))
    (void)!::lchown((root + "/" + rel).c_str(), pw->pw_uid, pw->pw_gid);
}

int threadCount() { return countIn("/proc/self/task", nullptr); }
int sshChildren() { return countIn("/proc", "ssh"); }

}  // namespace corvidel::testing
