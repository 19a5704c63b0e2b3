/*
 * Feeds JSON text to read_upload_settings and read_presigned_response and compares either the
 * whole record or the failure text with its position. Both readers take an object, whose members
 * are matched by name, or an array, whose elements fill the fields in order. The failure tables
 * pin the wording and the line and column, so a change in how a reader counts characters shows up
 * here. The last tests give both readers input that the JSON library itself rejects or that
 * strains it.
 */
#include "src/upload/record_reader.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

namespace pelmora_desktop::upload {
namespace {

UploadSettings defaults() {
  return UploadSettings{};
}

// Starts from the defaults and applies the change, so a row names just the fields it expects to
// differ. The later whole-record comparison then also catches a field that was set by mistake.
UploadSettings with(auto change) {
  UploadSettings s;
  change(s);
  return s;
}

struct SettingsCase {
  std::string name;
  std::string json;
  UploadSettings expected;
};

// A null leaves an optional field at its default, and unknown members are skipped whatever they
// contain. In the array form position decides: the fifth element, 7 in the full array, becomes
// download_limit_count. A settings array may stop early, unlike a presigned response. 4294967295
// is the largest value an unsigned 32-bit field can hold.
TEST(ReadUploadSettings, ReadsObjectAndArrayForms) {
  const std::vector<SettingsCase> cases = {
      {"empty object gives every default", "{}", defaults()},
      {"blank around the value", " \t\r\n{}\n ", defaults()},
      {"empty zip name stays empty", R"({"zip_file_name":""})",
       with([](auto& s) { s.zip_file_name = ""; })},
      {"page payload with nulls",
       R"({"password":"pw","is_encrypt":true,"download_limit_count":3,"delete_date":null,)"
       R"("zip_enable":false,"zip_file_name":"photos","file_name":null})",
       with([](auto& s) {
         s.password = "pw";
         s.is_encrypt = true;
         s.download_limit_count = 3;
         s.zip_file_name = "photos";
       })},
      {"every field",
       R"({"password":"p","is_encrypt":true,"encryption_mode":"m",)"
       R"("sse_key_hash":"h","download_limit_count":4294967295,)"
       R"("delete_date":"2027-01-01T00:00:00Z","zip_enable":true,)"
       R"("zip_file_name":"z","file_name":"報告","folder_uid":"f"})",
       UploadSettings{"p", true, "m", "h", 4294967295u, "2027-01-01T00:00:00Z", true, "z", "報告",
                      "f"}},
      {"unknown member with nested arrays is skipped",
       R"({"extra":{"a":[1,[2,{"zip_enable":false}],{}],"b":null},"zip_enable":true})",
       with([](auto& s) { s.zip_enable = true; })},
      {"unknown scalar members are skipped", R"({"x":1.5,"y":"s","Password":"no","z":-3})",
       defaults()},
      {"escaped key is matched after unescaping", R"({"pass\u0077ord":"p"})",
       with([](auto& s) { s.password = "p"; })},
      {"empty array gives every default", "[]", defaults()},
      {"short array fills the leading fields", R"(["pw",true])", with([](auto& s) {
         s.password = "pw";
         s.is_encrypt = true;
       })},
      {"full array", R"(["p",false,"m",null,7,null,true,"z",null,"f"])", with([](auto& s) {
         s.password = "p";
         s.encryption_mode = "m";
         s.download_limit_count = 7;
         s.zip_enable = true;
         s.zip_file_name = "z";
         s.folder_uid = "f";
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_upload_settings(c.json);
    // The streamed text is evaluated only if the assertion fails, so error() is not called on a
    // successful read.
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

struct FailureCase {
  std::string json;
  std::string expected;  // the whole failure text
};

// Columns count from 1. A wrong scalar is reported at its last character: in
// {"download_limit_count":4294967296} the digits fill columns 25 to 34, hence 34. A wrong map or
// sequence is reported at its opening bracket, a duplicate at the closing quote of the second key,
// even when the first value was null. Surplus input is reported where it begins, and a trailing
// comma at the bracket that follows it.
TEST(ReadUploadSettings, RefusesWithTextAndPosition) {
  // Integers that fit 64 bits but not the field are an invalid value. One too long for 64 bits has
  // become a floating point number by then, so the 24-digit row is an invalid type, though the
  // text still quotes the digits as written.
  const std::vector<FailureCase> cases = {
      {R"({"password":"a","password":"b"})", "duplicate field `password` at line 1 column 26"},
      {R"({"delete_date":null,"delete_date":"x"})",
       "duplicate field `delete_date` at line 1 column 33"},
      {"{\n  \"zip_enable\": true,\n  \"zip_enable\": true\n}",
       "duplicate field `zip_enable` at line 3 column 14"},
      {R"({"download_limit_count":4294967296})",
       "invalid value: integer `4294967296`, expected an unsigned 32-bit integer at line 1 "
       "column 34"},
      {R"({"download_limit_count":-1})",
       "invalid value: integer `-1`, expected an unsigned 32-bit integer at line 1 column 26"},
      {R"({"download_limit_count":1.0})",
       "invalid type: floating point `1.0`, expected an unsigned 32-bit integer at line 1 "
       "column 27"},
      {R"({"download_limit_count":1e3})",
       "invalid type: floating point `1e3`, expected an unsigned 32-bit integer at line 1 "
       "column 27"},
      {R"({"download_limit_count":"5"})",
       "invalid type: a string, expected an unsigned 32-bit integer at line 1 column 27"},
      {R"({"download_limit_count":123456789012345678901234})",
       "invalid type: floating point `123456789012345678901234`, expected an unsigned 32-bit "
       "integer at line 1 column 48"},
      {R"({"password":null})", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"is_encrypt":"true"})",
       "invalid type: a string, expected a boolean at line 1 column 20"},
      {R"({"file_name":{}})", "invalid type: map, expected a string at line 1 column 14"},
      {R"({"zip_enable":[]})", "invalid type: sequence, expected a boolean at line 1 column 15"},
      {R"("text")",
       "invalid type: a string, expected struct UploadSettings at line 1 "
       "column 6"},
      {"12", "invalid type: integer `12`, expected struct UploadSettings at line 1 column 2"},
      {"null", "invalid type: null, expected struct UploadSettings at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
      {R"(["a",true,"",null,0,null,false,"z",null,"f",1])",
       "trailing characters at line 1 column 45"},
      {R"(["a",true,"",null,0,null,false,"z",null,"f", ])", "trailing comma at line 1 column 46"},
      {R"([1])", "invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_upload_settings(c.json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.expected);
  }
}

// The reason comes from the JSON library, so just the position is pinned. Empty input stops at
// column 0, as nothing was read. With a missing colon or comma the column is the end of the
// unexpected token: in the last row the second key fills columns 17 to 28.
TEST(ReadUploadSettings, SyntaxErrorsCarryThePlaceWhereReadingStopped) {
  const std::vector<FailureCase> cases = {
      {"", " at line 1 column 0"},
      {"{\"password\" \"x\"}", " at line 1 column 15"},
      {"{\"password\":\"x\"", " at line 1 column 15"},
      {"{\n\"password\":\"\\q\"}", " at line 2 column 14"},
      {"{\"password\":\"x\" \"is_encrypt\":true}", " at line 1 column 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_upload_settings(c.json);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().ends_with(c.expected)) << read.error();
    // Without this check a text made of nothing but the position would pass the line above.
    EXPECT_FALSE(read.error().starts_with(" at")) << "the reason is missing";
    // The library's own exception prefix must not reach the caller's text.
    EXPECT_EQ(read.error().find("json.exception"), std::string::npos) << read.error();
  }
}

// Holds the same values as the JSON rows below, with the three optional fields left empty.
PreSignedResponse required_only() {
  return {"ext-1", "a.txt", "https://s/1", "https://d/1", "https://p/1", {}, {}, {}};
}

TEST(ReadPresignedResponse, ReadsObjectAndArrayForms) {
  struct Case {
    std::string json;
    PreSignedResponse expected;
  };
  // Has no braces, so that each row can append further members before closing the object.
  const std::string required =
      R"("external_id":"ext-1","file_name":"a.txt","share_url":"https://s/1",)"
      R"("direct_url":"https://d/1","presigned_url":"https://p/1")";
  // Shares the required values and fills the optional ones. Member names match exactly: "sse_key"
  // in the second row is an unknown member and leaves sseKey empty.
  PreSignedResponse all = required_only();
  all.encryption_mode = "aes";
  all.sseKey = "k";
  all.sseMD5 = "m";
  const std::vector<Case> cases = {
      {"{" + required + "}", required_only()},
      {"{" + required + R"(,"sseKey":null,"sse_key":"x","more":{"n":[1]}})", required_only()},
      {"{" + required + R"(,"encryption_mode":"aes","sseKey":"k","sseMD5":"m"})", all},
      {R"(["ext-1","a.txt","https://s/1","https://d/1","https://p/1",null,null,null])",
       required_only()},
      {R"(["ext-1","a.txt","https://s/1","https://d/1","https://p/1","aes","k","m"])", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_presigned_response(c.json);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

// A missing field is noticed only at the closing brace, and the first one in field order is named:
// "{}" reports external_id at column 2. A duplicate is found while reading, so it wins over fields
// that are still missing. An array needs all eight elements, nulls included: seven give an invalid
// length at the closing bracket, and a ninth is trailing characters at its first character.
TEST(ReadPresignedResponse, RefusesWithTextAndPosition) {
  const std::vector<FailureCase> cases = {
      {R"({"external_id":"e","file_name":"f","share_url":"s","direct_url":"d"})",
       "missing field `presigned_url` at line 1 column 68"},
      {R"({"file_name":"f","share_url":"s","direct_url":"d"})",
       "missing field `external_id` at line 1 column 50"},
      {"{}", "missing field `external_id` at line 1 column 2"},
      {R"({"external_id":"e","external_id":"e"})",
       "duplicate field `external_id` at line 1 column 32"},
      {R"({"sseMD5":null,"sseMD5":null})", "duplicate field `sseMD5` at line 1 column 23"},
      {R"({"external_id":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"sseKey":true})", "invalid type: boolean `true`, expected a string at line 1 column 14"},
      {R"(["e","f","s","d","p",null,null])",
       "invalid length 7, expected struct PreSignedResponse with 8 elements at line 1 column 31"},
      {"[]",
       "invalid length 0, expected struct PreSignedResponse with 8 elements at line 1 "
       "column 2"},
      {R"(["e","f","s","d","p",null,null,null,null])", "trailing characters at line 1 column 37"},
      {R"(["e","f","s","d","p",null,null,null,])", "trailing comma at line 1 column 37"},
      {"true",
       "invalid type: boolean `true`, expected struct PreSignedResponse at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_presigned_response(c.json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.expected);
  }
}

}  // namespace
}  // namespace pelmora_desktop::upload

namespace pelmora_desktop::upload {
namespace {

// One JSON value and nothing else: a byte-order mark is not part of it.
TEST(RecordReaders, RefuseAByteOrderMark) {
  // The mark is put before text that would otherwise be read, so it alone causes the refusal at
  // column 1.
  const std::string bom = "\xEF\xBB\xBF";
  const auto settings = read_upload_settings(bom + "{}");
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error(), "expected value at line 1 column 1");
  const auto answer = read_presigned_response(
      bom + R"({"external_id":"e","file_name":"f","share_url":"s","direct_url":"d",)"
            R"("presigned_url":"p"})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace pelmora_desktop::upload

namespace pelmora_desktop::upload {
namespace {

// Whatever the library meets (a number beyond a double, bytes that are no UTF-8, a lone
// surrogate, deep nesting), both readers answer with a failure text and never throw.
TEST(RecordReaders, HostileInputIsAFailureTextNeverAnException) {
  struct Case {
    std::string json;
    std::string settings_failure;  // a part of the settings reader's text; empty: read
  };
  // 200,000 characters nested 100,000 levels deep, enough to exhaust the stack of a reader that
  // calls itself once per level.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Skipping an unknown member does not skip parsing it, so 1e400 is refused there too, being
  // beyond a double. 18446744073709551616 is one past the 64-bit range but fits a double, so it
  // fails later, on its type. Deep nesting is accepted inside a skipped member; as the top-level
  // array it is refused at column 2, where a string belongs.
  const std::vector<Case> cases = {
      {R"({"download_limit_count":1e400})", "number overflow parsing '1e400' at line 1 column 30"},
      {R"({"unknown":1e400,"zip_enable":true})", "number overflow parsing '1e400'"},
      {R"({"unknown":[-1e400]})", "number overflow parsing '-1e400'"},
      {"1e400", "number overflow parsing '1e400' at line 1 column 5"},
      {R"({"download_limit_count":18446744073709551616})", "invalid type: floating point"},
      {R"({"password":"\ud800"})", "surrogate U+D800..U+DBFF"},
      {"{\"password\":\"\xFF\"}", "ill-formed UTF-8 byte"},
      {"{\"unknown\":\"\xC0\xAF\"}", "ill-formed UTF-8 byte"},
      {std::string("{\"password\":\"a\0b\"}", 17), "control character U+0000"},
      {"{\"unknown\":" + deep + "}", ""},
      {deep, "invalid type: sequence, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the deeply nested rows do not flood the test output.
    SCOPED_TRACE(c.json.substr(0, 40));
    // Declared before the macros because ASSERT_NO_THROW runs its statement in a block of its own;
    // the failures set here are overwritten by the calls.
    std::expected<UploadSettings, std::string> settings = std::unexpected("");
    std::expected<PreSignedResponse, std::string> answer = std::unexpected("");
    ASSERT_NO_THROW(settings = read_upload_settings(c.json));
    ASSERT_NO_THROW(answer = read_presigned_response(c.json));
    // Holds for every row: those that are valid JSON lack the required fields or have the wrong
    // shape.
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().find("json.exception"), std::string::npos) << answer.error();
    if (c.settings_failure.empty()) {
      EXPECT_TRUE(settings.has_value()) << settings.error();
      // A row that was read has no error text to look at.
      continue;
    }
    ASSERT_FALSE(settings.has_value());
    EXPECT_NE(settings.error().find(c.settings_failure), std::string::npos) << settings.error();
    EXPECT_NE(settings.error().find(" at line 1 column "), std::string::npos) << settings.error();
  }
}

}  // namespace
}  // namespace pelmora_desktop::upload
