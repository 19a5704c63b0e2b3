/*
 * Checks how a presign request is built from the settings and which two texts an UploadError
 * gives: the plain one for the user and a quoted one for diagnostics.
 */
#include "src/upload/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora_desktop::upload {
namespace {

TEST(BuildPresignRequest, CopiesServiceChoicesAndNeverTheLocalOnes) {
  // Each field gets a value of its own, so a mix-up shows in the comparison. The zip fields and
  // the custom name have no place in the request, and its second value is false although both
  // flags here are true.
  UploadSettings s{"pw", true,      "mode",   "hash",  9, "2027-01-01T00:00:00Z",
                   true, "zipname", "custom", "folder"};
  const PresignRequest r = build_presign_request("report-1.pdf", s);
  EXPECT_EQ(r, (PresignRequest{"report-1.pdf", false, true, "mode", "hash", 9, "pw",
                               "2027-01-01T00:00:00Z", "folder"}));
  // The settings serve every item of the run, so they must stay untouched.
  EXPECT_EQ(s.zip_file_name, "zipname");
  EXPECT_EQ(s.password, "pw");
}

TEST(UploadErrorTexts, UserTextAndDiagnosticForEveryCase) {
  struct Case {
    UploadError error;
    std::string user_text;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {UploadError::unauthorized(), "認証エラー", "Unauthorized"},
      {UploadError::rate_limited(), "レート制限に達しました", "RateLimited"},
      {UploadError::server_error("presign request failed with status 503 Service Unavailable"),
       "presign request failed with status 503 Service Unavailable",
       R"(ServerError("presign request failed with status 503 Service Unavailable"))"},
      {UploadError::s3_upload_failed(""), "", R"(S3UploadFailed(""))"},
      {UploadError::finalize_failed("x"), "x", R"(FinalizeFailed("x"))"},
      {UploadError::network_error("say \"hi\"\n"), "say \"hi\"\n",
       R"(NetworkError("say \"hi\"\n"))"},
      {UploadError::file_read_error("C:\\a\tb\rc'd"), "C:\\a\tb\rc'd",
       R"(FileReadError("C:\\a\tb\rc'd"))"},
      {UploadError::validation_error("空のファイルはアップロードできません"),
       "空のファイルはアップロードできません",
       "ValidationError(\"空のファイルはアップロードできません\")"},
      {UploadError::validation_error(std::string("a\0b\x01\x7f", 5)),
       std::string("a\0b\x01\x7f", 5), R"(ValidationError("a\0b\u{1}\u{7f}"))"},
      // A decomposed kana keeps its base letter and shows the voicing mark escaped.
      {UploadError::validation_error("か\u3099e\u0301\u200b"), "か\u3099e\u0301\u200b",
       R"(ValidationError("か\u{3099}e\u{301}\u{200b}"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    EXPECT_EQ(upload_error_message(c.error), c.user_text);
    EXPECT_EQ(upload_error_diagnostic(c.error), c.diagnostic);
  }
}

}  // namespace
}  // namespace pelmora_desktop::upload
