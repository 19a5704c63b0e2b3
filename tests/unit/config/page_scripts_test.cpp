// The context carries the host's seven page-side API scripts, in the order pages must run them.
#include <gtest/gtest.h>

#include "config/context.h"

namespace pelmora_desktop::app_context {
namespace {

TEST(PageScriptsTest, TheContextHoldsTheSevenScriptsInOrder) {
  auto context = create_context(embedded_asset_table());
  ASSERT_TRUE(context.global_api_scripts.has_value());
  const auto& scripts = *context.global_api_scripts;
  // What each script defines on the page: the global first, then one namespace each.
  const char* defines[] = {"'host_api_global'", "'deepLink'", "'dialog'", "'log'",
                           "'notification'",    "'opener'",   "'updater'"};
  ASSERT_EQ(scripts.size(), std::size(defines));
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_NE(scripts[i].find(std::string("defineProperty(") + (i == 0 ? "window, " : "api, ") +
                              defines[i]),
              std::string_view::npos)
        << "script " << i + 1;
  }
}

}  // namespace
}  // namespace pelmora_desktop::app_context
