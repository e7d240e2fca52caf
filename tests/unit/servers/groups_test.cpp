// Server groups: the rule for a typed group, the group made from another
// program's folder, and renaming a group with everything below it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "action_calls.hpp"
#include "api/actions/servers.hpp"
#include "servers/book_rules.hpp"
#include "servers/sites.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

TEST(groupRules, typedAndFromAnotherProgramsFolder) {
  const std::string c150 = std::string(149, 'x') + "\xc3\xa6";  // 151 bytes ending in a two-byte letter
  struct row {
    std::string text;
    std::optional<std::string> typed;  // normalizeGroup; nothing when refused
    std::string fromFolder;            // groupFromFolder
  };
  const std::vector<row> rows = {
      {"a / b/", "a/b", "a/b"},
      {"/", "", ""},
      {"", "", ""},
      {" Kunder / \xc3\x85lborg /", "Kunder/\xc3\x85lborg", "Kunder/\xc3\x85lborg"},
      {"a/b/c/d", std::nullopt, "a/b/c - d"},
      {"Work/Clients/Big/Old", std::nullopt, "Work/Clients/Big - Old"},
      {std::string(100, 'g'), std::string(100, 'g'), std::string(100, 'g')},
      {std::string(101, 'g'), std::nullopt, std::string(100, 'g')},
      // Cut at a character boundary, never inside the two-byte letter.
      {std::string(99, 'g') + "\xc3\xa6", std::nullopt, std::string(99, 'g')},
      {c150, std::nullopt, std::string(100, 'x')},
      {"a\tb/c", std::nullopt, "ab/c"},
      {"next\xc2\x85line", std::nullopt, "nextline"},
      {"a\x7f", std::nullopt, "a"},
      {"bad\xff/x", std::nullopt, "bad/x"},
      {"\x01/\x02", std::nullopt, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(normalizeGroup(r.text), r.typed);
    EXPECT_EQ(groupFromFolder(r.text), r.fromFolder);
  }
}

class renaming : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<site> sites;
    for (const char* group : {"Clients", "Clients/A", "Clients/A/B", "ClientsOld", "", "Other/X"}) {
      site s;
      s.id = std::string(47, 'a') + std::to_string(sites.size());
      s.name = group;
      s.profile = testing::sftpAccount("h" + std::to_string(sites.size()) + ".example");
      s.group = group;
      sites.push_back(s);
    }
    ASSERT_EQ(writeSites(a.data, sites, "", {}), std::nullopt);
  }

  response rename(std::string path, std::string newName) {
    request r;
    r.path = std::move(path);
    r.newName = std::move(newName);
    return testing::call(renameGroupRequest, a, r);
  }
  std::vector<std::string> groups() {
    std::vector<std::string> out;
    auto book = readSites(a.data);
    EXPECT_TRUE(book);
    if (book)
      for (const site& s : book->sites) out.push_back(s.group);
    return out;
  }
  ino_t inode() {
    struct stat st {};
    EXPECT_EQ(::stat((data / "sites.json").c_str(), &st), 0);
    return st.st_ino;
  }

  testing::tempFolder data;
  app a{data.path()};
};

TEST_F(renaming, movesTheGroupAndItsSubgroupsOnly) {
  response r = rename(" Clients ", " Customers / ");
  ASSERT_FALSE(r.error) << r.error->code;
  const std::vector<std::string> want = {"Customers", "Customers/A", "Customers/A/B", "ClientsOld", "", "Other/X"};
  EXPECT_EQ(groups(), want);
  ASSERT_TRUE(r.book);
  EXPECT_EQ(r.book->sites[2].group, "Customers/A/B");

  // Onto an existing group: the two merge.
  ASSERT_FALSE(rename("ClientsOld", "Other").error);
  EXPECT_EQ(groups()[3], "Other");
  EXPECT_EQ(groups()[5], "Other/X");
}

TEST_F(renaming, refusalsChangeNothingAndTheSameNameWritesNothing) {
  const std::string before = testing::readFile(data / "sites.json");
  const ino_t file = inode();
  struct row {
    std::string path, newName, code;
  };
  const std::vector<row> rows = {
      {"Clients", "X/Y", "SITE_GROUP"},  // Clients/A/B would become X/Y/A/B
      {"Clients", std::string(97, 'n'), "SITE_GROUP"},  // 101 bytes with /A/B
      {"Clients", "a/b/c/d", "SITE_GROUP"},
      {"Clients", " / ", "SITE_GROUP"},
      {"Nobody", "X", "GROUP_NOT_FOUND"},
      {"Client", "X", "GROUP_NOT_FOUND"},  // a prefix of a name is no group
      {"", "X", "GROUP_NOT_FOUND"},
      {"a/b/c/d", "X", "GROUP_NOT_FOUND"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path + " -> " + r.newName);
    response out = rename(r.path, r.newName);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, r.code);
  }
  response same = rename("Clients/A", " Clients / A ");
  ASSERT_FALSE(same.error);
  EXPECT_TRUE(same.book);
  EXPECT_EQ(testing::readFile(data / "sites.json"), before);
  EXPECT_EQ(inode(), file) << "the file was written again";

  testing::writeFile(data / "sites.json", "{", 0600);
  EXPECT_EQ(rename("Clients", "X").error->code, "SITE_STORE");
}

}  // namespace
}  // namespace corvidel
