// The item check every single-item action runs first: which folders, names,
// kinds and new names pass, and under which stage a refusal is reported.
#include "files/file_actions.hpp"

#include <gtest/gtest.h>

namespace corvidel {
namespace {

itemRequest item(std::string action, std::string path, std::string name, std::string kind,
                 std::string newName = {}) {
  itemRequest r;
  r.rename = action.starts_with("rename-");
  r.path = std::move(path);
  r.name = std::move(name);
  r.kind = std::move(kind);
  r.newName = std::move(newName);
  return r;
}

std::string codeOf(const entryCheck& c) { return c.fault ? c.fault->code : "none"; }

TEST(ItemCheck, FoldersNamesKindsAndNewNames) {
  struct row {
    itemRequest req;
    const char* code;
  };
  const std::string nul("a\0b", 3);
  const row rows[] = {
      {item("delete-local", "/home/me", "notes.txt", "file"), "none"},
      {item("delete-remote", "/", "www", "folder"), "none"},
      {item("delete-local", "/home/me", "ünïcødé name.txt", "file"), "none"},
      // Folders: absolute and already clean, nothing that ends a line.
      {item("delete-local", "", "a", "file"), "INVALID_ENTRY"},
      {item("delete-local", "home/me", "a", "file"), "INVALID_ENTRY"},
      {item("delete-local", "/home/me/", "a", "file"), "INVALID_ENTRY"},
      {item("delete-remote", "/home//me", "a", "file"), "INVALID_ENTRY"},
      {item("delete-remote", "/home/./me", "a", "file"), "INVALID_ENTRY"},
      {item("delete-remote", "/home/me/..", "a", "file"), "INVALID_ENTRY"},
      {item("delete-remote", "/home/me\r\nDELE x", "a", "file"), "INVALID_ENTRY"},
      {item("delete-remote", std::string("/home/me\0", 9), "a", "file"), "INVALID_ENTRY"},
      // Names: one element, valid UTF-8, no control character of Latin-1.
      {item("delete-local", "/tmp", "", "file"), "INVALID_ENTRY"},
      {item("delete-local", "/tmp", ".", "folder"), "INVALID_ENTRY"},
      {item("delete-local", "/tmp", "..", "folder"), "INVALID_ENTRY"},
      {item("delete-local", "/tmp", "a/b", "file"), "INVALID_ENTRY"},
      {item("delete-local", "/tmp", nul, "file"), "INVALID_ENTRY"},
      {item("delete-remote", "/tmp", "bad\xff", "file"), "INVALID_ENTRY"},
      {item("delete-remote", "/tmp", "tab\there", "file"), "INVALID_ENTRY"},
      {item("delete-remote", "/tmp", "c1\xc2\x85", "file"), "INVALID_ENTRY"},
      // Kinds: exactly what a listing shows for a file or a folder.
      {item("delete-local", "/tmp", "a", "other"), "INVALID_ENTRY"},
      {item("delete-local", "/tmp", "a", "File"), "INVALID_ENTRY"},
      // New names of a rename.
      {item("rename-local", "/tmp", "a", "file", "b.txt"), "none"},
      {item("rename-remote", "/tmp", "a", "file", "a"), "none"},
      {item("rename-local", "/tmp", "a", "file", ""), "INVALID_NAME"},
      {item("rename-local", "/tmp", "a", "file", " lead"), "INVALID_NAME"},
      {item("rename-local", "/tmp", "a", "file", "trail "), "INVALID_NAME"},
      {item("rename-local", "/tmp", "a", "file", "trail\xc2\xa0"), "INVALID_NAME"},
      {item("rename-local", "/tmp", "a", "file", ".hidden"), "INVALID_NAME"},
      {item("rename-remote", "/tmp", "a", "file", "a/b"), "INVALID_NAME"},
      {item("rename-remote", "/tmp", "a", "file", "a\\b"), "INVALID_NAME"},
      {item("rename-remote", "/tmp", "a", "file", "a\x7f"), "INVALID_NAME"},
      {item("rename-remote", "/tmp", "a", "file", std::string(256, 'n')), "NAME_TOO_LONG"},  // told apart from the other rules
      {item("rename-remote", "/tmp", "a", "file", std::string(255, 'n')), "none"},
      // The item is checked before the new name.
      {item("rename-local", "/tmp/", "a", "file", ""), "INVALID_ENTRY"},
  };
  for (const row& r : rows) {
    for (bool local : {true, false}) {
      entryCheck c = validateEntryChange(r.req, local);
      EXPECT_EQ(codeOf(c), r.code) << (r.req.rename ? "rename" : "delete") << " '" << r.req.path << "' '" << r.req.name << "' "
                                   << r.req.kind << " '" << r.req.newName << "'";
      if (c.fault) {
        EXPECT_EQ(c.fault->stage, c.stage);
      }
    }
  }
}

TEST(ItemCheck, StageFollowsTheAction) {
  EXPECT_EQ(validateEntryChange(item("rename-local", "/", "a", "file", "b"), true).stage, "Rename item");
  EXPECT_EQ(validateEntryChange(item("rename-remote", "/", "a", "file", "b"), false).stage, "Rename item");
  // Every other action is checked as a delete; its caller restates the stage.
  for (const char* action : {"delete-local", "delete-remote", "preview-local", "text-diff", "move-local"})
    EXPECT_EQ(validateEntryChange(item(action, "/", "a", "file"), true).stage, "Delete item") << action;
  // A move carries an empty new name and is not held to the rename's rule.
  EXPECT_FALSE(validateEntryChange(item("move-local", "/", "a", "file", ""), true).fault);
}

}  // namespace
}  // namespace corvidel
