/*
 * Tests the parser, the writer and the two kinds of comparison of SemanticVersion. Valid text must
 * come back unchanged through to_string, and malformed text must give an error code with a
 * message. Ordering follows precedence and ignores build metadata, while == also looks at the
 * metadata, so two versions can be equivalent in order and still unequal.
 */
#include "config/semantic_version.h"

#include <gtest/gtest.h>

namespace pelmora_desktop::app_context {
namespace {

// Text that does not parse is reported by name, and a default version is returned so the calling
// test goes on without reading an empty result.
SemanticVersion v(std::string_view text) {
  auto parsed = parse_semantic_version(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SemanticVersion{});
}

TEST(SemanticVersion, ParsesValidTextAndWritesItBack) {
  // The last text holds the largest unsigned 64-bit number. One more, 18446744073709551616, is
  // refused as BadNumber in the next test.
  for (std::string_view text :
       {"2.1.3", "0.0.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
        "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0-x-y-z.--",
        "18446744073709551615.0.0"}) {
    EXPECT_EQ(v(text).to_string(), text);
  }
  SemanticVersion p = v("2.1.3");
  EXPECT_EQ(p.major, 2u);
  EXPECT_EQ(p.minor, 1u);
  EXPECT_EQ(p.patch, 3u);
  EXPECT_TRUE(p.pre_release.empty());
  EXPECT_TRUE(p.build.empty());
}

TEST(SemanticVersion, RejectsMalformedText) {
  struct Case {
    std::string_view text;
    // Codes tell a part that is absent from one that is unreadable: "2.1" runs out of parts,
    // whereas "2..3" has a second part without digits.
    VersionError::Code code;
  } cases[] = {
      {"", VersionError::Code::Empty},
      {"2", VersionError::Code::MissingPart},
      {"2.1", VersionError::Code::MissingPart},
      {"2.1.3.4", VersionError::Code::TrailingText},
      {"02.1.3", VersionError::Code::LeadingZero},
      {"2.1.3-01", VersionError::Code::LeadingZero},
      {"2.1.x", VersionError::Code::BadNumber},
      {"2..3", VersionError::Code::BadNumber},
      {" 2.1.3", VersionError::Code::BadNumber},
      {"v2.1.3", VersionError::Code::BadNumber},
      {"18446744073709551616.0.0", VersionError::Code::BadNumber},
      {"2.1.3-", VersionError::Code::BadIdentifier},
      {"2.1.3-a..b", VersionError::Code::BadIdentifier},
      {"2.1.3+", VersionError::Code::BadIdentifier},
      {"2.1.3+a_b", VersionError::Code::BadIdentifier},
  };
  for (const auto& c : cases) {
    auto parsed = parse_semantic_version(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().code, c.code) << c.text << ": " << parsed.error().message;
    EXPECT_FALSE(parsed.error().message.empty());
  }
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each version ranks strictly below the next.
  const std::string_view chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                    "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                    "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                    "1.1.0",       "2.0.0",         "2.1.3",
                                    "2.1.4",       "2.2.0",         "10.0.0"};
  // Comparing neighbours is enough for a chain, and i + 1 keeps the last index in range. Numeric
  // identifiers compare as numbers, so "beta.2" ranks below "beta.11", which a text comparison
  // would reverse.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(v(chain[i]), v(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(v(chain[i + 1]), v(chain[i]));
  }
  EXPECT_EQ(v("2.1.3"), v("2.1.3"));
  EXPECT_NE(v("2.1.3"), v("2.1.3+build"));
}

TEST(SemanticVersion, BuildMetadataNeverRanksAVersion) {
  struct Case {
    std::string_view a;
    std::string_view b;
    std::weak_ordering order;
  } cases[] = {
      {"2.1.3+build.7", "2.1.3", std::weak_ordering::equivalent},
      {"2.1.3+a", "2.1.3+b", std::weak_ordering::equivalent},
      {"2.1.4-rc.1+b", "2.1.3", std::weak_ordering::greater},
      {"2.1.4-rc.1+z", "2.1.4+a", std::weak_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v(c.a) <=> v(c.b), c.order) << c.a << " vs " << c.b;
    // Comparing 0 with an ordering flips it: greater becomes less and equivalent stays, so this
    // checks that swapped operands give the mirrored answer.
    EXPECT_EQ(v(c.b) <=> v(c.a), 0 <=> (v(c.a) <=> v(c.b))) << c.b << " vs " << c.a;
  }
  // Equivalent yet not equal: == still tells the texts apart.
  EXPECT_FALSE(v("2.1.3+build.7") > v("2.1.3"));
  EXPECT_NE(v("2.1.3+build.7"), v("2.1.3"));
}

}  // namespace
}  // namespace pelmora_desktop::app_context
