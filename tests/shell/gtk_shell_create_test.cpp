/*
 * Checks that GtkShell::create returns an error, not a shell, when it has no display or no pages.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "shell/fixture_pages.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace tavik::shell {
namespace {

TEST(GtkShellCreate, WithoutADisplayFailsWithAPlatformError) {
  // Both are cleared so that the desktop running the test cannot supply a display.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  const auto created = GtkShell::create(GtkShellOptions{.pages = &fixture_pages()});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), TavikError::platform("could not open the X display (unset)"));
}

TEST(GtkShellCreate, WithoutPagesIsRefused) {
  const auto created = GtkShell::create(GtkShellOptions{});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), ErrorKind::Internal);
}

}  // namespace
}  // namespace tavik::shell
