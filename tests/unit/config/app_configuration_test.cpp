/*
 * Checks the values that build_app_configuration and build_package_info put together for this
 * build, both as typed fields and as the JSON that facility_entry returns for a name. Expected
 * domains and hosts are taken from the build settings and so follow a change there, while the
 * product name, identifier and version are written out and have to be edited along with the build.
 * Each test builds its own configuration, so no state or order of calls links them.
 */
#include "config/app_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelmora/build_settings.h>
#include <sodium.h>

namespace pelmora_desktop::app_context {
namespace {

namespace settings = pelmora_desktop::build_settings;

// The buffer is as long as the text, which is always enough because four Base64 characters give at
// most three bytes. The length that was really written then cuts it down.
std::string base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // With no end pointer to report where decoding stopped, libsodium fails on anything left over,
  // so the whole text must be Base64. No characters are named as skippable either, so a line feed
  // is an error too, and callers must leave it out.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    // The marker has 12 characters and no line feed, so a failed decode stops the updater test at
    // its search for the line feed or at its check for 42 bytes.
    return "<not base64>";
  }
  out.resize(length);
  return out;
}

TEST(FacilitySettings, OnlyDeepLinkAndUpdaterHaveEntries) {
  const AppConfiguration configuration = build_app_configuration();
  // The last two names test the lookup itself: an empty name finds nothing, and "Updater" differs
  // only in case from a name that has an entry, so names must match exactly.
  for (std::string_view facility : {"dialog", "log", "notification", "opener", "", "Updater"}) {
    EXPECT_TRUE(facility_entry(configuration, facility).is_null()) << facility;
  }
  EXPECT_TRUE(facility_entry(configuration, "deep-link").is_object());
  EXPECT_TRUE(facility_entry(configuration, "updater").is_object());
}

TEST(FacilitySettings, DeepLinkEntrySerialisesInKeyOrder) {
  const std::string first(settings::first_web_domain);
  const std::string second(settings::second_web_domain);
  // nlohmann::json sorts object keys, which makes dump() stable enough to compare as a whole.
  // Arrays keep the order they were built in: the auth-callback entry, then for each web domain
  // its app link followed by its scheme entry.
  const std::string expected = R"({"desktop":{"schemes":["pelmora"]},"mobile":[)"
                               R"({"appLink":false,"host":"auth-callback","scheme":["pelmora"]},)"
                               R"({"appLink":true,"host":")" +
                               first +
                               R"(","pathPrefix":["/"]},)"
                               R"({"appLink":false,"host":")" +
                               first +
                               R"(","scheme":["pelmora"]},)"
                               R"({"appLink":true,"host":")" +
                               second +
                               R"(","pathPrefix":["/"]},)"
                               R"({"appLink":false,"host":")" +
                               second + R"(","scheme":["pelmora"]}]})";
  EXPECT_EQ(facility_entry(build_app_configuration(), "deep-link").dump(), expected);
}

TEST(FacilitySettings, UpdaterHoldsTheEndpointTemplateAndAMinisignPublicKey) {
  const nlohmann::json updater = facility_entry(build_app_configuration(), "updater");
  // The names in double braces must come through unfilled; only the host before them depends on
  // the build settings.
  EXPECT_EQ(updater["endpoints"],
            nlohmann::json::array({"https://" + std::string(settings::first_api_host) +
                                   "/app-update/{{target}}/{{arch}}/{{current_version}}"}));
  const std::string pubkey = updater["pubkey"].get<std::string>();
  // 152 characters decode to 112, 113 or 114 bytes, depending on padding. Less the 57 bytes of the
  // key line, that leaves 55 to 57 for the comment line, so a key id with a leading zero still
  // fits.
  ASSERT_EQ(pubkey.size(), 152u);
  // A comment line and a key line, each ending in a line feed; the key line is 56 Base64
  // characters of "Ed", the key id and the Ed25519 key. The comment names the key id in hex
  // without leading zeros, so it is one character shorter for about one key in 256.
  const std::string file = base64_decode(pubkey);
  const auto comment_end = file.find('\n');
  ASSERT_NE(comment_end, std::string::npos);
  ASSERT_EQ(file.size(), comment_end + 1 + 57);
  EXPECT_EQ(file.back(), '\n');
  EXPECT_TRUE(file.starts_with("untrusted comment: "));
  const std::string key = base64_decode(std::string_view(file).substr(comment_end + 1, 56));
  // 56 characters without padding give 42 bytes: 2 for "Ed", 8 for the key id and 32 for the key.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(ContentPolicy, HasTheSevenDirectivesInOrderWithHttpsHostSources) {
  const std::string f = "https://" + std::string(settings::first_web_domain);
  // A "*." source matches subdomains but not the domain itself, so the policy has to list both
  // forms.
  const std::string fw = "https://*." + std::string(settings::first_web_domain);
  const std::string s = "https://" + std::string(settings::second_web_domain);
  const std::string sw = "https://*." + std::string(settings::second_web_domain);
  const std::string fa = "https://" + std::string(settings::first_sign_in_host);
  const std::string sa = "https://" + std::string(settings::second_sign_in_host);
  // default-src and frame-src share this list. The sign-in hosts are missing from script-src and
  // style-src below, so their pages can be framed but they are no source of scripts or styles.
  const std::string pages = "'self' " + f + " " + fw + " " + fa + " " + s + " " + sw + " " + sa;
  const std::string expected = "default-src " + pages +
                               "; script-src 'self' 'unsafe-inline' 'unsafe-eval' " + f + " " + fw +
                               " " + s + " " + sw + "; style-src 'self' 'unsafe-inline' " + f +
                               " " + fw + " " + s + " " + sw +
                               "; img-src 'self' https: data: blob:"
                               "; font-src 'self' https: data:"
                               "; connect-src 'self' https: wss:"
                               "; frame-src " +
                               pages;
  const AppConfiguration configuration = build_app_configuration();
  ASSERT_TRUE(configuration.security.content_policy.has_value());
  EXPECT_EQ(std::get<std::string>(*configuration.security.content_policy), expected);
}

TEST(AppConfiguration, IdentityAndSwitchesOfThisBuild) {
  const AppConfiguration c = build_app_configuration();
  EXPECT_EQ(c.product_name, "Pelmora");
  EXPECT_EQ(c.app_version, "2.1.3");
  EXPECT_EQ(c.app_identifier, "ltd.trivane.pelmoraApp");
  EXPECT_FALSE(c.executable_name.has_value());
  EXPECT_TRUE(c.window_list.empty());
  EXPECT_FALSE(c.tray_settings.has_value());
  EXPECT_TRUE(c.global_api_enabled);
  // The setting holds either a bool or a list of directive names; std::get throws on the list
  // form, so this checks the form as well as the value.
  EXPECT_EQ(std::get<bool>(c.security.locked_directives), false);
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_FALSE(c.security.file_scheme_enabled);
  EXPECT_FALSE(c.security.extra_headers.has_value());
  // "index.html" resolves against the local origin, not a remote base.
  EXPECT_FALSE(frontend_is_url(c));
  // Only frontend_dir changes in the copy, which shows that this field decides the answer.
  AppConfiguration remote = c;
  remote.build.frontend_dir = FrontendUrl{"https://pelmora.test/"};
  EXPECT_TRUE(frontend_is_url(remote));
}

TEST(PackageInfo, VersionIsTwoOneThree) {
  auto info = build_package_info();
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->name, "Pelmora");
  EXPECT_EQ(info->version, *parse_semantic_version("2.1.3"));
  EXPECT_LT(info->version, *parse_semantic_version("2.1.4"));
  // The patch number falls from 3 to 0 here, so this holds only if the minor number is compared
  // first.
  EXPECT_LT(info->version, *parse_semantic_version("2.2.0"));
  EXPECT_EQ(info->package_description, "Pelmora desktop & mobile shell");
  EXPECT_EQ(info->module_name, "pelmora_desktop");
  EXPECT_EQ(info->authors, "");
}

}  // namespace
}  // namespace pelmora_desktop::app_context
