#include "web_renderer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "test_support.hpp"

namespace corvidel::shell {
namespace {

// What a folder of nodes holds under one name.
enum class entry {
  file,              // a plain file, readable and writable
  fifo,
  folder,
  linkToDevice,      // a link to /dev/null: a character device that opens
  driverlessDevice,  // a character device no driver answers (major 60 is
                     // kept for local use and never assigned)
};

// Makes `kind` at `path`; false when this process may not (only root may
// make a device node).
bool make(const std::string& path, entry kind) {
  switch (kind) {
    case entry::file:
      testing::writeFile(path, "", 0666);
      return true;
    case entry::fifo:
      return ::mkfifo(path.c_str(), 0666) == 0;
    case entry::folder:
      return ::mkdir(path.c_str(), 0755) == 0;
    case entry::linkToDevice:
      return ::symlink("/dev/null", path.c_str()) == 0;
    case entry::driverlessDevice:
      return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(60, 0)) == 0;
  }
  return false;
}

TEST(ShellRenderer, OnlyARenderNodeThatOpensCountsAsAGpu) {
  struct row {
    const char* name;
    entry kind;
    bool usable;
  };
  const row rows[] = {
      {"renderD128", entry::linkToDevice, true},
      {"renderD129", entry::linkToDevice, true},  // any render node, not only the first
      {"card0", entry::linkToDevice, false},      // the display node is not a render node
      {"renderD128", entry::file, false},
      {"renderD128", entry::fifo, false},         // and the check never blocks on it
      {"renderD128", entry::folder, false},
      {"renderD128", entry::driverlessDevice, false},
  };
  for (const auto& r : rows) {
    testing::tempFolder nodes;
    if (!make(nodes / r.name, r.kind)) {
      ASSERT_EQ(r.kind, entry::driverlessDevice) << r.name;
      continue;  // no right to make device nodes here
    }
    EXPECT_EQ(usableRenderNode(nodes.path()), r.usable) << r.name << " kind " << int(r.kind);
    EXPECT_EQ(dmabufRendererToBeTurnedOff(nullptr, nodes.path()), !r.usable) << r.name;
  }

  // A node among entries that are none.
  testing::tempFolder mixed;
  ASSERT_TRUE(make(mixed / "card0", entry::linkToDevice));
  ASSERT_TRUE(make(mixed / "by-path", entry::folder));
  ASSERT_TRUE(make(mixed / "renderD128", entry::file));
  ASSERT_TRUE(make(mixed / "renderD129", entry::linkToDevice));
  EXPECT_TRUE(usableRenderNode(mixed.path()));

  // No GPU at all: the folder is empty or missing.
  testing::tempFolder empty;
  EXPECT_FALSE(usableRenderNode(empty.path()));
  EXPECT_FALSE(usableRenderNode(empty / "dri"));
  EXPECT_TRUE(dmabufRendererToBeTurnedOff(nullptr, empty / "dri"));
}

TEST(ShellRenderer, TheUsersOwnSettingStands) {
  testing::tempFolder noGpu;
  testing::tempFolder gpu;
  ASSERT_TRUE(make(gpu / "renderD128", entry::linkToDevice));
  for (const char* setting : {"0", "", "1"}) {
    EXPECT_FALSE(dmabufRendererToBeTurnedOff(setting, noGpu.path())) << '"' << setting << '"';
    EXPECT_FALSE(dmabufRendererToBeTurnedOff(setting, gpu.path())) << '"' << setting << '"';
  }
  EXPECT_FALSE(dmabufRendererToBeTurnedOff(nullptr, gpu.path()));
}

}  // namespace
}  // namespace corvidel::shell
