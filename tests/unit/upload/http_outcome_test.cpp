// What the upload API client and the storage transfer make of servers that cut, stall, never
// answer or never stop answering, over a raw socket and with the HTTP client's limits shortened.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "src/upload/client.h"
#include "src/upload/s3.h"
#include "tests/support/fake_upload_services.h"
#include "tests/support/upload_service/upload_service.h"
#include "tests/support/upload_service/wait_for_task.h"

namespace pelmora_desktop::upload {
namespace {

using test_support::RawServer;
using test_support::run_task;
using Ending = RawServer::Ending;

// The 300 ms stall limit lets rows with a silent server end quickly. The expected messages below
// spell out "300 ms", so change both together.
constexpr http::Limits short_limits{.connect = std::chrono::milliseconds(2000),
                                    .stall = std::chrono::milliseconds(300)};

// `extra` holds whole header lines, each with its own CRLF. The format adds the blank line that
// ends the headers, so without that CRLF the body would run into them.
std::string head(int status, std::string_view reason, std::string_view extra) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n{}\r\n", status, reason,
                     extra);
}

// A body announced at 400 bytes of which only the start comes.
std::string partial_answer(int status, std::string_view reason) {
  // The JSON start is 23 bytes, so 377 of the announced 400 never come and the object stays
  // unclosed.
  return head(status, reason, "Content-Length: 400\r\n") + R"({"external_id":"ext-1",)";
}

enum class Call { Presign, Storage };

struct Row {
  std::string name;
  Call call;
  std::string reply;
  Ending ending;
  std::optional<UploadError::Kind> kind;  // none: success
  // Compared as a prefix; an empty string accepts any message, leaving only the kind checked.
  std::string message_start;
};

// Makes the row's one call and flattens two layers of result: whether the task finished at all,
// then whether the call succeeded. A task without a result becomes an error, so it can't pass for
// the nullopt that means success.
std::optional<UploadError> run_row(const Row& row, RawServer& server,
                                   const std::filesystem::path& file) {
  if (row.call == Call::Presign) {
    auto client = UploadApiClient::create(server.base_url(), short_limits);
    EXPECT_TRUE(client.has_value());
    PresignRequest request;
    request.file_name = "a.txt";
    auto result = run_task([client = *client, request] { return client->presign("tok", request); });
    if (!result) return UploadError::validation_error("<no result>");
    if (result->has_value()) return std::nullopt;
    return result->error();
  }
  auto uploader = PresignedS3Uploader::create(short_limits);
  EXPECT_TRUE(uploader.has_value());
  auto result = run_task([uploader = *uploader, url = server.base_url() + "/o?X-Sig=abcdefgh",
                          file] { return uploader->upload(url, file); });
  if (!result) return UploadError::validation_error("<no result>");
  if (result->has_value()) return std::nullopt;
  return result->error();
}

// The status is expected to decide first: 401, 429 and 500 keep their own kind although the body
// is broken. A presign 200 needs its body, so there the same break is a NetworkError from
// decoding.
TEST(HttpOutcomes, StatusFirstTimeLimitsAndTheAnswerCap) {
  using Kind = UploadError::Kind;
  const std::string decode = "failed to decode presign response: ";
  std::vector<Row> rows;
  struct PresignStatus {
    int status;
    std::string_view reason;
    Kind kind;
    std::string message_start;
  };
  const PresignStatus presign_statuses[] = {
      {200, "OK", Kind::NetworkError, decode},
      {401, "Unauthorized", Kind::Unauthorized, ""},
      {429, "Too Many Requests", Kind::RateLimited, ""},
      {500, "Internal Server Error", Kind::ServerError,
       "presign request failed with status 500 Internal Server Error"},
  };
  for (const auto& p : presign_statuses) {
    // A cut and a stalled body must give the same kind and message start, so four statuses make
    // eight rows.
    for (Ending ending : {Ending::Reset, Ending::Hold}) {
      rows.push_back(
          {fmt::format("presign {} {}", p.status, ending == Ending::Reset ? "cut" : "stalled"),
           Call::Presign, partial_answer(p.status, p.reason), ending, p.kind, p.message_start});
    }
  }
  for (Ending ending : {Ending::Reset, Ending::Hold}) {
    const std::string how = ending == Ending::Reset ? "cut" : "stalled";
    // Storage succeeds on the 201 alone, even though its body never completes.
    rows.push_back({"storage 201 " + how, Call::Storage, partial_answer(201, "Created"), ending,
                    std::nullopt, ""});
    rows.push_back({"storage 403 " + how, Call::Storage, partial_answer(403, "Forbidden"), ending,
                    Kind::S3UploadFailed, "s3 upload failed with status 403 Forbidden"});
  }
  // With the headers in, silence counts as a decode failure; with no answer at all, as in the next
  // row, it is a send failure.
  rows.push_back({"presign silent after the headers", Call::Presign,
                  head(200, "OK", "Content-Length: 400\r\n"), Ending::Hold, Kind::NetworkError,
                  decode + "no data moved for 300 ms"});
  rows.push_back({"presign never answered", Call::Presign, "", Ending::Hold, Kind::NetworkError,
                  "failed to send presign request: no data moved for 300 ms"});
  rows.push_back({"storage never answered", Call::Storage, "", Ending::Hold, Kind::S3UploadFailed,
                  "failed to upload to S3: no data moved for 300 ms"});
  // Without a Content-Length the client can't refuse the answer up front and has to count bytes as
  // they come, up to 1 MiB.
  rows.push_back({"presign answering without end", Call::Presign,
                  head(200, "OK", "Connection: close\r\n") + R"({"external_id":")", Ending::Endless,
                  Kind::NetworkError, decode + "the answer is longer than 1048576 bytes"});

  testing::ScratchDir dir;
  const auto file = dir.write("a.txt", std::string(100000, 'f'));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto server = RawServer::start(
        "127.0.0.11",
        {.read_body = RawServer::whole_body, .reply = row.reply, .ending = row.ending});
    ASSERT_NE(server, nullptr);
    const auto error = run_row(row, *server, file);
    // The streamed diagnostic is evaluated only when the check fails, which is when `error` holds
    // a value to dereference.
    if (!row.kind) {
      EXPECT_FALSE(error.has_value()) << upload_error_diagnostic(*error);
    } else {
      // Must be an ASSERT, since the checks after it dereference `error`.
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind, *row.kind) << upload_error_diagnostic(*error);
      EXPECT_TRUE(error->message.starts_with(row.message_start)) << error->message;
    }
    // An endless answer was not read past the cap: the rest stayed with the server.
    server->stop();
    // The bound is 64 MiB, 64 times the answer cap, which leaves room for bytes sent but still
    // sitting in socket buffers.
    EXPECT_LT(server->bytes_sent(), std::uint64_t{64} << 20);
  }
}

}  // namespace
}  // namespace pelmora_desktop::upload
