/*
 * The scripts are checked as plain text by counting substrings; none of them is run. The platform
 * script is examined as a template, then for the build settings already written into it, and last
 * as filled with a platform and an origin.
 */
#include "src/injected_scripts.h"

#include <gtest/gtest.h>
#include <pelmora/build_settings.h>

#include <string>
#include <string_view>

#include "config/local_origin.h"

namespace pelmora_desktop {
namespace {

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // The search resumes one character after each match's start, so overlapping matches count too:
  // "aa" occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(InjectedScripts, TemplateHoldsEachPlaceholderOnceInsideAQuotedString) {
  std::string_view script = platform_init_script();
  EXPECT_EQ(occurrences(script, "__PLATFORM__"), 1u);
  EXPECT_EQ(occurrences(script, "__WEB_ORIGIN__"), 1u);
  // Together with the counts above, this proves that the single occurrence is the quoted one.
  EXPECT_EQ(occurrences(script, "'__PLATFORM__'"), 1u);
  EXPECT_EQ(occurrences(script, "'__WEB_ORIGIN__'"), 1u);
}

TEST(InjectedScripts, BuildSettingsAreWrittenIn) {
  std::string_view platform = platform_init_script();
  for (std::string_view domain :
       {build_settings::first_web_domain, build_settings::second_web_domain}) {
    // The quotes make the match exact, so a longer host name containing this one does not count.
    EXPECT_EQ(occurrences(platform, "'api." + std::string(domain) + "'"), 1u) << domain;
  }
  std::string_view reporter = local_page_error_reporter();
  EXPECT_EQ(occurrences(reporter, "'" + std::string(app_context::local_app_scheme) + ":'"), 1u);
  // The script may compare the host in several places, so only a minimum is set.
  EXPECT_GE(occurrences(reporter,
                        "location.hostname === '" + std::string(app_context::local_app_host) + "'"),
            1u);
  for (std::string_view script : {platform, reporter}) {
    EXPECT_EQ(occurrences(script, "@PELMORA_"), 0u) << "a build-time placeholder was left in";
  }
}

TEST(InjectedScripts, FillReplacesPlatformThenOrigin) {
  struct Case {
    std::string_view platform;
    std::string_view origin;
    std::string platform_line;
    std::string origin_line;
  };
  const Case cases[] = {
      {"windows", build_settings::web_origin, "var platform = 'windows';",
       "var webOrigin = '" + std::string(build_settings::web_origin) + "';"},
      {"windows", "https://pelmora.test:8443", "var platform = 'windows';",
       "var webOrigin = 'https://pelmora.test:8443';"},
      // The platform is filled first, so a platform text holding the other placeholder gets the
      // origin too; nothing else is touched.
      {"x__WEB_ORIGIN__", "https://o.test", "var platform = 'xhttps://o.test';",
       "var webOrigin = 'https://o.test';"},
  };
  for (const Case& c : cases) {
    std::string filled = fill_platform_init_script(c.platform, c.origin);
    // Each expected line includes its quotes and semicolon, so a value that lost or gained a
    // character fails.
    EXPECT_EQ(occurrences(filled, c.platform_line), 1u) << c.platform;
    EXPECT_EQ(occurrences(filled, c.origin_line), 1u) << c.origin;
    EXPECT_EQ(occurrences(filled, "__PLATFORM__"), 0u);
    // With the origin filled first, the last row would keep "x__WEB_ORIGIN__" and this count would
    // be 1.
    EXPECT_EQ(occurrences(filled, "__WEB_ORIGIN__"), 0u);
  }
}

}  // namespace
}  // namespace pelmora_desktop
