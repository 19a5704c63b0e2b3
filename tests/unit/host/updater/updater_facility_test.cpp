/*
 * Checks how the updater's configuration entry becomes settings, and how those settings become an
 * updater. read_updater_settings() judges the form of the entry and the public key.
 * UpdaterFacility::create() judges the endpoints and then calls the transport factory it was
 * given. A bad endpoint therefore passes the first step and shows up in the second. The tests
 * start from the entry of the current build and change one thing at a time.
 */
#include "src/host/updater/updater_facility.h"

#include <gtest/gtest.h>

#include "config/app_configuration.h"
#include "tests/unit/host/updater/updater_fixtures.h"

namespace pelmora_desktop::host {
namespace {

using test_support::base64;

nlohmann::json build_entry() {
  return app_context::facility_entry(app_context::build_app_configuration(), "updater");
}

// A public-key setting: a comment line of `comment_length` characters and a key line of the
// Base64 of `algorithm`, then filler up to `key_bytes` bytes in all.
std::string key_setting(std::size_t comment_length, std::string algorithm, std::size_t key_bytes) {
  // Starts with the algorithm mark and is filled with fixed bytes: after "Ed" the first is 2 * 7 =
  // 14. The bytes need not form a real key, because these tests read the key without verifying
  // anything with it.
  std::string key = algorithm;
  while (key.size() < key_bytes) key.push_back(static_cast<char>(key.size() * 7));
  // The fixed text "untrusted comment: " is 19 characters long, so `comment_length` must be at
  // least 19 or the unsigned subtraction wraps around.
  const std::string comment = "untrusted comment: " + std::string(comment_length - 19, 'k');
  return base64(comment + "\n" + base64(key) + "\n");
}

TEST(UpdaterSettings, ReadsTheEntryOfThisBuild) {
  const nlohmann::json entry = build_entry();
  auto settings = read_updater_settings(entry);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  // Endpoints are kept as written, with their placeholders; they are filled when a request is
  // made.
  EXPECT_EQ(settings->endpoints, entry["endpoints"].get<std::vector<std::string>>());
  // The key id as the key line carries it after "Ed".
  const auto expected = read_minisign_public_key(entry["pubkey"].get<std::string>());
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(settings->public_key.key_id, expected->key_id);
  EXPECT_EQ(settings->public_key.key, expected->key);
}

TEST(UpdaterSettings, FacilityCases) {
  struct Case {
    const char* name;
    nlohmann::json entry;
    std::optional<std::string> error;  // none: the settings are read
  };
  const nlohmann::json good = build_entry();
  // Changes a copy of the good entry, so whatever a case reports comes from its key setting.
  auto with_pubkey = [&](nlohmann::json pubkey) {
    nlohmann::json entry = good;
    entry["pubkey"] = std::move(pubkey);
    return entry;
  };
  const std::string good_key = good["pubkey"].get<std::string>();
  nlohmann::json without_pubkey = good;
  without_pubkey.erase("pubkey");
  nlohmann::json without_endpoints = good;
  without_endpoints.erase("endpoints");
  std::string not_base64 = good_key;
  // Overwrites a character instead of adding one, so the length stays 152 and the alphabet is what
  // fails.
  not_base64[10] = '!';

  // The length is checked before the content, so the cases meant for later checks keep to 152
  // characters. For example, 55 + 1 + 56 + 1 = 113 bytes encode to 152, and so do the 112 letters
  // with one line feed. A key line of 41 bytes is still 56 characters, so only its decoded size
  // gives it away. Missing or null endpoints are accepted here, and a null entry counts as one
  // without a key, while an array is refused as not an object.
  const Case cases[] = {
      {"good", good, std::nullopt},
      // The comment line's length is not looked at: 54 characters give 112 bytes, still 152
      // Base64 characters.
      {"short comment", with_pubkey(key_setting(54, "Ed", 42)), std::nullopt},
      {"no endpoints", without_endpoints, std::nullopt},
      {"null endpoints",
       [&] {
         nlohmann::json entry = good;
         entry["endpoints"] = nullptr;
         return entry;
       }(),
       std::nullopt},
      {"151 characters", with_pubkey(good_key.substr(0, 151)),
       "\"pubkey\" must be 152 Base64 characters, not 151"},
      {"key line of 41 bytes", with_pubkey(key_setting(55, "Ed", 41)),
       "the key line of \"pubkey\" decodes to 41 bytes, not 42"},
      {"algorithm not Ed", with_pubkey(key_setting(55, "ED", 42)),
       "the key of \"pubkey\" is not an Ed25519 minisign key (\"Ed\")"},
      {"missing", without_pubkey, "\"pubkey\" is missing"},
      {"no entry", nullptr, "\"pubkey\" is missing"},
      {"not a string", with_pubkey(42), "\"pubkey\" is not a string"},
      {"not Base64", with_pubkey(not_base64), "\"pubkey\" is not standard Base64"},
      {"one line", with_pubkey(base64(std::string(112, 'k') + "\n")),
       "\"pubkey\" is not two lines each ending in a line feed"},
      {"no final line feed",
       with_pubkey(base64(std::string(55, 'k') + "\n" + std::string(57, 'k'))),
       "\"pubkey\" is not two lines each ending in a line feed"},
      {"key line not Base64",
       with_pubkey(base64(std::string(55, 'k') + "\n" + std::string(56, '*') + "\n")),
       "the key line of \"pubkey\" is not standard Base64"},
      {"endpoints not a list",
       [&] {
         nlohmann::json entry = good;
         entry["endpoints"] = "https://api.pelmora.test/";
         return entry;
       }(),
       "\"endpoints\" is not a list"},
      {"entry not an object", nlohmann::json::array(), "the settings are not an object"},
  };
  for (const auto& c : cases) {
    auto settings = read_updater_settings(c.entry);
    // A case without an error must be read; the others must fail with exactly the text given.
    if (c.error) {
      ASSERT_FALSE(settings.has_value()) << c.name;
      EXPECT_EQ(settings.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(settings.has_value()) << c.name << ": " << settings.error();
    }
  }
}

TEST(UpdaterFacility, CreatingTheUpdaterJudgesTheEndpoints) {
  auto settings = read_updater_settings(build_entry());
  ASSERT_TRUE(settings.has_value());
  // One bad endpoint refuses the whole list, even behind a good one. The message shows the
  // endpoint as configured, with its placeholders unfilled, and the scheme may be in capitals.
  struct Case {
    std::vector<std::string> endpoints;
    std::optional<std::string> error;
  } cases[] = {
      {{}, "no update endpoint configured"},
      {{"http://api.pelmora.test/app-update/{{target}}"},
       "update endpoint is not https: http://api.pelmora.test/app-update/{{target}}"},
      {{"https://api.pelmora.test/a", "ftp://api.pelmora.test/b"},
       "update endpoint is not https: ftp://api.pelmora.test/b"},
      {{"HTTPS://api.pelmora.test/app-update/{{target}}/{{arch}}/{{current_version}}"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    int transports_made = 0;
    // A copy for each case, because the facility takes its settings over.
    UpdaterSettings with_endpoints = *settings;
    with_endpoints.endpoints = c.endpoints;
    // The executable's path does not exist, yet the last case succeeds: creating an updater does
    // not depend on the file.
    UpdaterFacility facility(std::move(with_endpoints),
                             *app_context::parse_semantic_version("2.1.3"), "/nonexistent/pelmora",
                             [&] {
                               // Counts the calls, so that a refusal can be shown to come before
                               // any transport is made.
                               ++transports_made;
                               return std::expected<std::shared_ptr<UpdateTransport>, std::string>(
                                   std::make_shared<testing::FakeTransport>());
                             });
    auto updater = facility.create();
    if (c.error) {
      ASSERT_FALSE(updater.has_value());
      EXPECT_EQ(updater.error().message, *c.error);
      EXPECT_EQ(updater.error().code, UpdateError::Code::Setup);
      EXPECT_EQ(transports_made, 0) << "no HTTP client for a refused endpoint";
    } else {
      EXPECT_TRUE(updater.has_value()) << updater.error().message;
    }
  }
}

// The endpoints of the build are good, so creation gets as far as the factory, whose message must
// come through unchanged.
TEST(UpdaterFacility, ATransportThatCannotBeMadeFailsTheCreation) {
  auto settings = read_updater_settings(build_entry());
  ASSERT_TRUE(settings.has_value());
  UpdaterFacility facility(*settings, *app_context::parse_semantic_version("2.1.3"),
                           "/nonexistent/pelmora", [] {
                             return std::expected<std::shared_ptr<UpdateTransport>, std::string>(
                                 std::unexpected("libcurl could not be set up"));
                           });
  auto updater = facility.create();
  ASSERT_FALSE(updater.has_value());
  EXPECT_EQ(updater.error().message, "libcurl could not be set up");
}

}  // namespace
}  // namespace pelmora_desktop::host
