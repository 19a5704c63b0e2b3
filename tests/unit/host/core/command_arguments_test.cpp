// What the typed reader makes of arguments a page may send: the value, or the problem and the
// JSON type met, and never an exception.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "src/host/core/command_arguments.h"

namespace pelmora_desktop::host {
namespace {

using nlohmann::json;
using Problem = ArgumentError::Problem;

// Picks the reader method a table row exercises; the two counts differ only in the integer width
// asked for.
enum class Read { Text, OptionalText, Texts, Object, Count64, Count32 };

// A refusal without its key, which read checks itself, so table rows need not repeat it. Equality
// is needed because comparing two std::expected values compares their errors too.
struct Refused {
  Problem problem;
  std::string found;
  bool operator==(const Refused&) const = default;
};

// Each read's value as JSON (none as null), or what refused it.
std::expected<json, Refused> read(const json& arguments, Read kind, const std::string& key) {
  const CommandArguments reader(arguments);
  // Brings every typed result to one comparable form: a refusal keeps its problem and found type,
  // a value goes through to_json. Reading "a" from {"a":5} as text gives WrongType with "number".
  auto out = [&](const auto& result, auto to_json) -> std::expected<json, Refused> {
    if (!result) {
      // The reader must name the requested key on every refusal, even when the arguments are no
      // object and no key could be looked up.
      EXPECT_EQ(result.error().key, key);
      return std::unexpected(Refused{result.error().problem, result.error().found});
    }
    return to_json(*result);
  };
  auto as_json = [](const auto& value) { return json(value); };
  switch (kind) {
    case Read::Text:
      return out(reader.text(key), as_json);
    case Read::OptionalText:
      // None becomes JSON null, so {} and {"a":null} both compare equal to json(nullptr) yet stay
      // distinct from a refusal, which sits on the error side.
      return out(reader.optional_text(key), [](const std::optional<std::string>& text) {
        return text ? json(*text) : json(nullptr);
      });
    case Read::Texts:
      return out(reader.texts(key), as_json);
    case Read::Object:
      return out(reader.object(key), [](const json& object) { return object; });
    case Read::Count64:
      return out(reader.whole_number<std::uint64_t>(key), as_json);
    // The width sets the upper limit: 4294967296 is one past the 32-bit maximum and comes back
    // OutOfRange here, though it would fit Count64.
    case Read::Count32:
      return out(reader.whole_number<std::uint32_t>(key), as_json);
  }
  return json("unreachable");
}

std::expected<json, Refused> refused(Problem problem, std::string found) {
  return std::unexpected(Refused{problem, std::move(found)});
}

TEST(CommandArguments, ReadsWhatPagesSendAndRefusesTheRest) {
  struct Case {
    // Text rather than a built json value, because the parser decides how a number is stored.
    // 18446744073709551615 is kept as unsigned; one more no longer fits and becomes a double, so
    // it is refused as WrongType and not OutOfRange. 2.0 and 1e2 are doubles too, while -1 is a
    // signed integer and OutOfRange.
    std::string sent;  // the arguments as a page's JSON text
    Read kind;
    std::string key;
    std::expected<json, Refused> expected;
  };
  // The escaped text is a NUL followed by a surrogate pair, one plus four bytes in UTF-8. Its
  // expected string states the length 5 because a plain C string would end at the NUL.
  const std::vector<Case> cases = {
      // The arguments as a whole.
      {R"(null)", Read::Text, "a", refused(Problem::NotAnObject, "null")},
      {R"(["a"])", Read::Text, "a", refused(Problem::NotAnObject, "array")},
      {R"("a")", Read::OptionalText, "a", refused(Problem::NotAnObject, "string")},
      {R"(7)", Read::Count64, "a", refused(Problem::NotAnObject, "number")},
      // Text.
      {R"({"a":"x"})", Read::Text, "a", json("x")},
      {R"({"a":""})", Read::Text, "a", json("")},
      {R"({"a":"\u0000\ud83d\ude00"})", Read::Text, "a", json(std::string("\0😀", 5))},
      {R"({"b":"x"})", Read::Text, "a", refused(Problem::Missing, "nothing")},
      {R"({"a":null})", Read::Text, "a", refused(Problem::Missing, "null")},
      {R"({"a":5})", Read::Text, "a", refused(Problem::WrongType, "number")},
      {R"({"a":["x"]})", Read::Text, "a", refused(Problem::WrongType, "array")},
      {R"({"a":true})", Read::Text, "a", refused(Problem::WrongType, "boolean")},
      {R"({"A":"x"})", Read::Text, "a", refused(Problem::Missing, "nothing")},
      {R"({"":"x"})", Read::Text, "", json("x")},
      // Optional text: absent and null are none, another type is still refused.
      {R"({})", Read::OptionalText, "a", json(nullptr)},
      {R"({"a":null})", Read::OptionalText, "a", json(nullptr)},
      {R"({"a":"x"})", Read::OptionalText, "a", json("x")},
      {R"({"a":{}})", Read::OptionalText, "a", refused(Problem::WrongType, "object")},
      {R"({"a":1e308})", Read::OptionalText, "a", refused(Problem::WrongType, "number")},
      // A list of texts.
      {R"({"a":[]})", Read::Texts, "a", json::array()},
      {R"({"a":["x","y"]})", Read::Texts, "a", json::array({"x", "y"})},
      {R"({"a":"x"})", Read::Texts, "a", refused(Problem::WrongType, "string")},
      {R"({"a":["x",null]})", Read::Texts, "a", refused(Problem::WrongType, "null")},
      {R"({"a":["x",["y"]]})", Read::Texts, "a", refused(Problem::WrongType, "array")},
      {R"({"a":null})", Read::Texts, "a", refused(Problem::Missing, "null")},
      // An object.
      {R"({"a":{"t":1}})", Read::Object, "a", json{{"t", 1}}},
      {R"({"a":[]})", Read::Object, "a", refused(Problem::WrongType, "array")},
      {R"({"a":null})", Read::Object, "a", refused(Problem::Missing, "null")},
      // Whole numbers: fractions are of the wrong type even when whole in value.
      {R"({"a":0})", Read::Count64, "a", json(0u)},
      {R"({"a":-0})", Read::Count64, "a", json(0u)},
      {R"({"a":18446744073709551615})", Read::Count64, "a",
       json(std::numeric_limits<std::uint64_t>::max())},
      {R"({"a":18446744073709551616})", Read::Count64, "a", refused(Problem::WrongType, "number")},
      {R"({"a":-1})", Read::Count64, "a", refused(Problem::OutOfRange, "number")},
      {R"({"a":-9223372036854775808})", Read::Count64, "a", refused(Problem::OutOfRange, "number")},
      {R"({"a":2.0})", Read::Count64, "a", refused(Problem::WrongType, "number")},
      {R"({"a":1e2})", Read::Count64, "a", refused(Problem::WrongType, "number")},
      {R"({"a":1.7976931348623157e308})", Read::Count64, "a",
       refused(Problem::WrongType, "number")},
      {R"({"a":"7"})", Read::Count64, "a", refused(Problem::WrongType, "string")},
      {R"({"a":false})", Read::Count64, "a", refused(Problem::WrongType, "boolean")},
      {R"({"a":null})", Read::Count64, "a", refused(Problem::Missing, "null")},
      {R"({"a":4294967295})", Read::Count32, "a", json(4294967295u)},
      {R"({"a":4294967296})", Read::Count32, "a", refused(Problem::OutOfRange, "number")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent + " " + c.key);
    // Parsed outside the no-throw check, which covers the reader alone. The local also keeps the
    // arguments alive for the whole read.
    const json arguments = json::parse(c.sent);
    std::expected<json, Refused> got;
    // The assignment sits inside the macro so that got outlives it; an exception ends the test
    // here, before the default null json in got could be compared.
    ASSERT_NO_THROW(got = read(arguments, c.kind, c.key));
    EXPECT_EQ(got, c.expected) << (got ? got->dump() : got.error().found);
  }
}

// Values no page text can carry, made in memory: none is read as a number.
TEST(CommandArguments, RefusesNumbersNoJsonTextHolds) {
  const double infinity = std::numeric_limits<double>::infinity();
  for (const json& value : {json(infinity), json(-infinity), json(std::nan("")), json(1e300)}) {
    // dump writes non-finite numbers as null, so the trace shows null for the first three values
    // although their JSON type is still number.
    SCOPED_TRACE(value.dump());
    const json arguments{{"a", value}};
    std::expected<json, Refused> got;
    ASSERT_NO_THROW(got = read(arguments, Read::Count64, "a"));
    EXPECT_EQ(got, refused(Problem::WrongType, "number"));
  }
  // A number too large for any JSON double never becomes arguments: the parse itself fails.
  EXPECT_TRUE(json::parse(R"({"a":1e400})", nullptr, false).is_discarded());
  // With exceptions off, a failed parse returns a discarded value. It is not an object, so the
  // reader must refuse it like any other non-object, under the type name "discarded".
  const json discarded = json::parse(R"({"a":1e400})", nullptr, false);
  std::expected<json, Refused> got;
  ASSERT_NO_THROW(got = read(discarded, Read::Text, "a"));
  EXPECT_EQ(got, refused(Problem::NotAnObject, "discarded"));
}

// A signed whole number made in memory reads like the same number sent by a page.
TEST(CommandArguments, SignedAndUnsignedWholeNumbersReadAlike) {
  // The parser stores non-negative integers as unsigned, so a positive number in signed storage
  // comes from values built in code; the reader has to accept both storages.
  const json arguments{{"signed", std::int64_t{42}}, {"unsigned", std::uint64_t{42}}};
  const CommandArguments reader(arguments);
  EXPECT_EQ(reader.whole_number<std::uint64_t>("signed"), 42u);
  EXPECT_EQ(reader.whole_number<std::uint64_t>("unsigned"), 42u);
  // 42 lies within 0 to 255, so the narrower type yields the same value from signed storage.
  EXPECT_EQ(reader.whole_number<std::uint8_t>("signed"), 42u);
}

}  // namespace
}  // namespace pelmora_desktop::host
