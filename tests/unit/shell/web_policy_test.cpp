/*
 * Calls the shell's decision functions with literal values and compares what they return. The
 * navigation and file-input checks share one engine port, handed over as an optional: without a
 * value the engine's address is not known yet, and both must refuse. Most refused rows differ from
 * an accepted one in a single property, so a failure points to the rule that broke. The window
 * checks cover the fallbacks for an unknown display size and appearance.
 */
#include "web_policy.hpp"

#include <gtest/gtest.h>

#include "window_setup.hpp"

namespace corvidel::shell {
namespace {

// The literal addresses in the tables repeat this number, so changing it here alone turns the
// accepted rows into refusals.
constexpr std::uint16_t port = 4711;

TEST(NavigationPolicy, FollowsOnlyTheEnginesOriginInTheMainFrame) {
  struct row {
    const char* uri;
    frameKind frame;
    bool allowed;
  };
  const row rows[] = {
      {"http://127.0.0.1:4711/", frameKind::main, true},
      {"http://127.0.0.1:4711/#0123abcd", frameKind::main, true},
      {"http://127.0.0.1:4711/launch?code=1", frameKind::main, true},
      {"http://127.0.0.1:4712/", frameKind::main, false},       // another port
      {"http://127.0.0.1/", frameKind::main, false},            // no port
      {"http://localhost:4711/", frameKind::main, false},       // another host
      {"http://127.0.0.2:4711/", frameKind::main, false},
      {"http://example.com/", frameKind::main, false},
      {"https://127.0.0.1:4711/", frameKind::main, false},      // another scheme
      {"about:blank", frameKind::main, false},
      {"about:srcdoc", frameKind::sub, false},
      {"blob:http://127.0.0.1:4711/5f0c", frameKind::main, false},
      {"data:text/html,<b>x</b>", frameKind::main, false},
      {"file:///etc/passwd", frameKind::main, false},
      {"javascript:alert(1)", frameKind::main, false},
      {"http://127.0.0.1:4711/", frameKind::none, false},       // a new window
      {"http://127.0.0.1:4711/", frameKind::sub, false},        // a sub-frame
      {"", frameKind::main, false},
  };
  // The same address appears with three frame kinds and only `main` expects true, so the frame
  // must count as well as the origin.
  for (const auto& r : rows) EXPECT_EQ(navigationAllowed(r.uri, r.frame, port), r.allowed) << r.uri;
  // Before the address line was accepted nothing is followed.
  EXPECT_FALSE(navigationAllowed("http://127.0.0.1:4711/", frameKind::main, std::nullopt));
}

TEST(FileInputs, GetAChooserOnlyFromTheEnginesPageInTheWindow) {
  // The fragment is not part of an origin, so this still counts as the engine's page.
  const char* page = "http://127.0.0.1:4711/#token";
  EXPECT_TRUE(fileInputAllowed(frameKind::main, page, port, true));
  EXPECT_FALSE(fileInputAllowed(frameKind::sub, page, port, true));
  EXPECT_FALSE(fileInputAllowed(frameKind::main, page, port, false));  // no window
  EXPECT_FALSE(fileInputAllowed(frameKind::main, page, std::nullopt, true));
  EXPECT_FALSE(fileInputAllowed(frameKind::main, "http://127.0.0.1:4712/", port, true));
  EXPECT_FALSE(fileInputAllowed(frameKind::main, "http://localhost:4711/", port, true));
  EXPECT_FALSE(fileInputAllowed(frameKind::main, "about:blank", port, true));

  // Only `multiple` follows the argument; the label and the choice of files without folders stay
  // the same.
  for (bool multiple : {false, true}) {
    auto setup = fileChooserFor(multiple);
    EXPECT_STREQ(setup.acceptLabel, "Import");
    EXPECT_TRUE(setup.files);
    EXPECT_FALSE(setup.folders);
    EXPECT_EQ(setup.multiple, multiple);
  }
}

TEST(WindowSetup, FirstSizeAndAppearance) {
  auto unknown = firstContentSize(std::nullopt);
  EXPECT_EQ(unknown.width, 1280);
  EXPECT_EQ(unknown.height, 840);
  // A known display loses 80 in each direction: 1024 - 80 = 944 and 768 - 80 = 688.
  auto small = firstContentSize(windowSize{1024, 768});
  EXPECT_EQ(small.width, 944);
  EXPECT_EQ(small.height, 688);

  EXPECT_EQ(appearanceTheme("light"), "light");
  // The match is exact: another case, a leading space or an empty string falls back to dark.
  for (auto other : {"Light", "dark", "", " light"}) EXPECT_EQ(appearanceTheme(other), "dark") << other;
  EXPECT_EQ(appearanceTheme(std::nullopt), "dark");
  EXPECT_EQ(appearanceScript("light"), "window.corvidelAppearance = 'light';");
  // The argument must not be copied into the script: its quote would end the string literal and
  // the rest would run as code.
  EXPECT_EQ(appearanceScript("x';alert(1);'"), "window.corvidelAppearance = 'dark';");
}

}  // namespace
}  // namespace corvidel::shell
