// The deep-link facility's launch rule and its settings entry.
#include <gtest/gtest.h>

#include "src/host/core/deep_link_facility.h"

namespace pelmora_desktop::host {
namespace {

// The whole argument list decides: exactly one argument, a link whose scheme equals a configured
// one. The link comes back unchanged, so PELMORA:open/x matches pelmora without regard to case yet
// keeps its capitals.
TEST(DeepLinkTest, OnlyOneArgumentThatIsALinkOfAConfiguredSchemeCounts) {
  const std::vector<std::string> schemes = {"pelmora"};
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> current;
  };
  // A shared prefix is not enough: pelmora-app is another scheme. A valid link followed by
  // --second gives none, as does one holding a space.
  const Case cases[] = {
      {{"pelmora://auth-callback?code=1"}, "pelmora://auth-callback?code=1"},
      {{"PELMORA:open/x"}, "PELMORA:open/x"},
      {{}, std::nullopt},
      {{"pelmora://a", "--second"}, std::nullopt},
      {{"https://pelmora.test/"}, std::nullopt},
      {{"pelmora-app://localhost/"}, std::nullopt},
      {{"not a url"}, std::nullopt},
      {{"pelmora://a b"}, std::nullopt},
      {{"/home/user/pelmora:file"}, std::nullopt},
      {{":pelmora"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deep_link_from_launch(c.arguments, schemes), c.current)
        << (c.arguments.empty() ? "(none)" : c.arguments[0]);
  }
}

TEST(DeepLinkTest, SettingsEntryShapes) {
  // The mobile entry beside desktop changes nothing in the result.
  auto schemes = deep_link_schemes(
      nlohmann::json::parse(R"({"desktop": {"schemes": ["pelmora"]}, "mobile": [{"host": "x"}]})"));
  ASSERT_TRUE(schemes.has_value());
  EXPECT_EQ(*schemes, std::vector<std::string>{"pelmora"});
  // Null settings mean no schemes, a success with an empty list, unlike the wrong shapes below,
  // which are errors.
  EXPECT_EQ(deep_link_schemes(nullptr).value(), std::vector<std::string>{});
  for (const char* wrong : {R"([])", R"({"desktop": []})", R"({"desktop": {"schemes": "x"}})",
                            R"({"desktop": {"schemes": [1]}})"}) {
    EXPECT_FALSE(deep_link_schemes(nlohmann::json::parse(wrong)).has_value()) << wrong;
  }
}

}  // namespace
}  // namespace pelmora_desktop::host
