/*
 * Runs UploadApiClient over HTTP against a local test server and checks both ends of each
 * exchange: the request the server recorded, and the value or UploadError the caller got back. A
 * test first scripts the server's reply for a method and target, then calls the client through the
 * fixture's helpers, then looks at the recorded requests. The two calls depend on each other: a
 * successful presign stores the file name from the answer under its external id, and finalize
 * sends that stored name. A finalize for an id with no stored name fails without any request,
 * which several tests use to show that a failed presign stored nothing.
 */
#include "src/upload/client.h"

#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <algorithm>

#include "src/base/text/utf8.h"
#include "tests/support/upload_service/upload_service.h"
#include "tests/support/upload_service/wait_for_task.h"

namespace pelmora_desktop::upload {
namespace {

using test_support::RawServer;
using test_support::reply;
using test_support::run_task;
using test_support::UploadServiceStandIn;

// Replies are scripted under this target. The check on the received request repeats it as a
// literal, so both have to change together.
constexpr const char* presign_path = "/upload/v1/presigned";
// The query string belongs to the target, so a finalize sent without it would not match the
// scripted reply.
constexpr const char* finalize_path = "/file?update_type=uploaded";

// Doubled braces are the format library's escape for one literal brace. The two arguments go into
// the JSON as they are, with no escaping, so callers must pass text free of quotes and
// backslashes.
std::string presigned_json(std::string_view external_id, std::string_view file_name) {
  return fmt::format(
      R"({{"external_id":"{}","file_name":"{}","share_url":"https://pelmora.test/s/1",)"
      R"("direct_url":"https://pelmora.test/d/1","presigned_url":"https://storage.pelmora.test/o?sig=1",)"
      R"("encryption_mode":null,"sseKey":"k","sseMD5":"m"}})",
      external_id, file_name);
}

// Leaves the other fields at their defaults, so the optionals stay absent and the body has just
// six members.
PresignRequest plain_request(std::string file_name = "mine.txt") {
  PresignRequest request;
  request.file_name = std::move(file_name);
  return request;
}

// googletest builds a new fixture for each test, so each one starts with an empty request log and
// a client that has no stored file names.
class UploadApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = UploadServiceStandIn::start("127.0.0.5");
    // A fatal failure in SetUp keeps the test body from running, so the tests may use standin_ and
    // client_ without checking them.
    ASSERT_NE(standin_, nullptr);
    auto client = UploadApiClient::create(standin_->base_url());
    ASSERT_TRUE(client.has_value());
    client_ = *client;
  }

  // The result has two layers: the outer optional comes from run_task, the inner expected is the
  // client's own verdict. Tests assert the outer one before they look inside.
  std::optional<std::expected<PreSignedResponse, UploadError>> presign(std::string token,
                                                                       PresignRequest request) {
    // The lambda holds its own reference to the client and owns both arguments. It must be
    // mutable, because captures of a plain lambda are const and could not be moved into the call.
    return run_task(
        [client = client_, token = std::move(token), request = std::move(request)]() mutable {
          return client->presign(std::move(token), std::move(request));
        });
  }

  std::optional<std::expected<void, UploadError>> finalize(std::string token,
                                                           std::string external_id) {
    return run_task([client = client_, token = std::move(token),
                     external_id = std::move(external_id)]() mutable {
      return client->finalize(std::move(token), std::move(external_id));
    });
  }

  // Members are destroyed in reverse order, so the fixture lets go of the client before the server
  // it talks to is taken down.
  std::unique_ptr<UploadServiceStandIn> standin_;
  std::shared_ptr<UploadApiClient> client_;
};

// Compares whole strings rather than parsed JSON, because a parser would hide a change in member
// order or an optional written as null.
TEST(PresignBody, WritesMembersInOrderAndLeavesOutOnlyAbsentOptionals) {
  struct Case {
    std::string name;
    PresignRequest request;
    std::string body;
  };
  PresignRequest full;
  // The expected body keeps the Japanese characters as plain UTF-8 and escapes only the quotes.
  full.file_name = "写真 \"1\".png";
  full.is_encrypt = true;
  full.encryption_mode = "client";
  full.sse_key_hash = "hash";
  // The largest 32-bit unsigned value; passing through a signed 32-bit integer would turn it into
  // -1 in the body.
  full.download_limit_count = 4294967295u;
  // The C++ literal stands for p\w. The raw string in the expected body shows the backslash
  // doubled, as JSON requires.
  full.password = "p\\w";
  full.delete_date = "2026-12-31T00:00:00.000Z";
  full.folder_uid = "folder-1";
  PresignRequest empty_optionals = plain_request("a");
  // An optional that holds an empty string is still present and is written as "", unlike one
  // without a value, which is left out.
  empty_optionals.sse_key_hash = "";
  empty_optionals.delete_date = "";
  // In the last case the single byte 0xFF is not valid UTF-8 and is expected as U+FFFD, the bytes
  // EF BF BD. They stand in an ordinary literal between the raw ones because raw strings do not
  // process escapes.
  const Case cases[] = {
      {"six members", plain_request("a.txt"),
       R"({"file_name":"a.txt","is_guest":false,"is_encrypt":false,"download_limit_count":0,)"
       R"("password":"","folder_uid":""})"},
      {"all nine", full,
       R"({"file_name":"写真 \"1\".png","is_guest":false,"is_encrypt":true,)"
       R"("encryption_mode":"client","sse_key_hash":"hash","download_limit_count":4294967295,)"
       R"("password":"p\\w","delete_date":"2026-12-31T00:00:00.000Z","folder_uid":"folder-1"})"},
      {"present but empty optionals", empty_optionals,
       R"({"file_name":"a","is_guest":false,"is_encrypt":false,"sse_key_hash":"",)"
       R"("download_limit_count":0,"password":"","delete_date":"","folder_uid":""})"},
      {"a name that is not UTF-8", plain_request("bad\xff.txt"),
       R"({"file_name":"bad)"
       "\xEF\xBF\xBD"
       R"(.txt","is_guest":false,"is_encrypt":false,)"
       R"("download_limit_count":0,"password":"","folder_uid":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presign_request_json(c.request), c.body) << c.name;
  }
}

TEST_F(UploadApiClientTest, PresignSendsTheProgramsHeadersAndBodyAndReadsTheWholeAnswer) {
  // The answer names another file than the request does, so the comparison below fails if the
  // client echoes its own input.
  standin_->answer("POST", presign_path, reply(200, presigned_json("ext-1", "service.txt")));
  PresignRequest request = plain_request("mine.txt");
  request.delete_date = "2027-01-01T00:00:00Z";
  auto result = presign("tok-123", request);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << (*result).error().message;
  PreSignedResponse expected{.external_id = "ext-1",
                             .file_name = "service.txt",
                             .share_url = "https://pelmora.test/s/1",
                             .direct_url = "https://pelmora.test/d/1",
                             .presigned_url = "https://storage.pelmora.test/o?sig=1",
                             .encryption_mode = std::nullopt,
                             .sseKey = "k",
                             .sseMD5 = "m"};
  EXPECT_EQ(**result, expected);

  auto seen = standin_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/upload/v1/presigned");
  // The serializer can be used as the reference here because PresignBody pins its output against
  // literal text.
  EXPECT_EQ(seen[0].body, presign_request_json(request));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[0].header("X-App-Platform"), "windows");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(seen[0].body.size()));
  // Host, Accept and Content-Length are the HTTP client's; nothing else may appear.
  std::set<std::string> names;
  for (const auto& [name, value] : seen[0].headers) {
    names.insert(name);
  }
  // Comparing the full set catches an extra header as well as a missing one. A header sent twice
  // would still count once.
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Authorization", "Content-Length",
                                          "Content-Type", "Host", "X-App-Platform"}));
}

// The cases sit on the edges of the ranges: 499 and 600 are validation errors while 500 and 599
// are server errors. 401 and 429 have kinds of their own with an empty message, and a success code
// other than 200, such as 201, is refused too.
TEST_F(UploadApiClientTest, PresignTellsStatusesApart) {
  struct Case {
    int status;
    std::string body;
    UploadError::Kind kind;
    std::string message;
  };
  // Readable JSON with an id, so that the status alone can be the cause of failure. The id is
  // looked up again after the loop.
  const std::string good = presigned_json("ext-s", "s.txt");
  const Case cases[] = {
      {201, good, UploadError::Kind::ValidationError,
       "presign request failed with status 201 Created"},
      {204, "", UploadError::Kind::ValidationError,
       "presign request failed with status 204 No Content"},
      {302, good, UploadError::Kind::ValidationError,
       "presign request failed with status 302 Found"},
      {400, good, UploadError::Kind::ValidationError,
       "presign request failed with status 400 Bad Request"},
      {401, good, UploadError::Kind::Unauthorized, ""},
      {403, good, UploadError::Kind::ValidationError,
       "presign request failed with status 403 Forbidden"},
      {429, good, UploadError::Kind::RateLimited, ""},
      {499, good, UploadError::Kind::ValidationError,
       "presign request failed with status 499 <unknown status code>"},
      {500, good, UploadError::Kind::ServerError,
       "presign request failed with status 500 Internal Server Error"},
      {503, good, UploadError::Kind::ServerError,
       "presign request failed with status 503 Service Unavailable"},
      {599, good, UploadError::Kind::ServerError,
       "presign request failed with status 599 <unknown status code>"},
      {600, good, UploadError::Kind::ValidationError,
       "presign request failed with status 600 <unknown status code>"},
  };
  for (const auto& c : cases) {
    standin_->answer("POST", presign_path, reply(c.status, c.body));
    auto result = presign("tok", plain_request());
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << c.status;
    EXPECT_EQ(result->error(), (UploadError{c.kind, c.message})) << c.status;
  }
  // No failed presign leaves a mapping behind.
  auto finalized = finalize("tok", "ext-s");
  ASSERT_TRUE(finalized.has_value());
  EXPECT_EQ(*finalized, std::unexpected(UploadError::validation_error(
                            "missing uploaded file mapping for external_id ext-s")));
}

TEST_F(UploadApiClientTest, AnUnreadableAnswerIsADecodeFailureAndAddsNoMapping) {
  struct Case {
    std::string name;
    std::string body;
    std::string reader_text;  // what the record reader says, after the fixed prefix
  };
  // An empty reader_text leaves only the fixed prefix to be checked. In the last case 1e400 lies
  // beyond the largest double, about 1.8e308, so the whole answer is refused although no field is
  // read from that member.
  const Case cases[] = {
      {"empty body", "", ""},
      {"no presigned_url",
       R"({"external_id":"ext-d","file_name":"f","share_url":"s","direct_url":"d"})",
       "missing field `presigned_url`"},
      {"not an object", "[1]", ""},
      {"a number beyond a double in a member nobody reads",
       R"({"external_id":"ext-d","file_name":"f","share_url":"s","direct_url":"d",)"
       R"("presigned_url":"p","size":1e400})",
       "number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    standin_->answer("POST", presign_path, reply(200, c.body));
    auto result = presign("tok", plain_request());
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << c.name;
    // The status was 200, yet an answer that cannot be decoded is reported under the same kind as
    // a failed connection; only the message prefix tells them apart.
    EXPECT_EQ(result->error().kind, UploadError::Kind::NetworkError) << c.name;
    EXPECT_TRUE(
        result->error().message.starts_with("failed to decode presign response: " + c.reader_text))
        << result->error().message;
  }
  // Two of the answers carried the id ext-d but failed later in decoding. The name may be stored
  // only once the whole answer has been read.
  auto finalized = finalize("tok", "ext-d");
  ASSERT_TRUE(finalized.has_value());
  EXPECT_FALSE(finalized->has_value());
  // One request for each presign and none for the finalize, which stopped at the missing name.
  EXPECT_TRUE(standin_->requests().size() == std::size(cases));
}

// A text made from the server's bytes is valid UTF-8 without control characters, at most 300
// characters long, and never carries the presigned URL or any part of its query.
TEST_F(UploadApiClientTest, ErrorTextsCarryNoRawServerBytesAndNoPresignedUrl) {
  // Distinctive values that the loop at the end searches for in the message.
  const std::string secret = "X-Amz-Signature=5ecre75ign";
  const std::string url = "https://storage.pelmora.test/o?X-Amz-Credential=AKIDcred&" + secret;
  // The other four fields are well formed, so only the presigned URL or the text around it can
  // make these answers fail.
  const std::string required =
      R"("external_id":"e","file_name":"f","share_url":"s","direct_url":"d")";
  struct Case {
    std::string name;
    std::string body;
  };
  // The long string holds 10 * 2^20 = 10,485,760 letters, which a message quoting its input would
  // repeat. The byte-order mark case is otherwise a complete answer, so the mark alone must be
  // enough to refuse it.
  const Case cases[] = {
      {"invalid UTF-8", "{\"external_id\":\"\xff\xfe\x80\"}"},
      {"a 10 MiB string", "{\"external_id\":\"" + std::string(10u << 20, 'z') + "\"}"},
      {"a presigned URL with a control character",
       "{" + required + ",\"presigned_url\":\"" + url + "\x01\"}"},
      {"a presigned URL where a boolean belongs", "[\"" + url + "\",1]"},
      {"a presigned URL as the whole answer", "\"" + url + "\""},
      {"a presigned URL in an unterminated string", "{" + required + ",\"presigned_url\":\"" + url},
      {"a byte-order mark before the answer",
       "\xEF\xBB\xBF{" + required + ",\"presigned_url\":\"" + url + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->answer("POST", presign_path, reply(200, c.body));
    auto result = presign("tok", plain_request());
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    const std::string& message = result->error().message;
    EXPECT_EQ(result->error().kind, UploadError::Kind::NetworkError);
    EXPECT_TRUE(message.starts_with("failed to decode presign response: ")) << message;
    const std::string cause =
        message.substr(std::string("failed to decode presign response: ").size());
    EXPECT_TRUE(base::is_utf8(cause)) << message;
    // The parameter is unsigned char because plain char may be signed: the bytes of a UTF-8
    // character above ASCII would then be negative and count as below 0x20.
    EXPECT_TRUE(std::ranges::none_of(cause, [](unsigned char ch) {
      return ch < 0x20 || ch == 0x7f;
    })) << message;
    // size() counts bytes while the limit is in characters. U+FFFD takes three bytes, so 300 of
    // them make 900.
    EXPECT_LE(cause.size(), 300u * 3) << message;
    for (const std::string& part : {std::string("AKIDcred"), std::string("5ecre75ign"),
                                    std::string("storage.pelmora.test"), std::string("zzzz")}) {
      EXPECT_EQ(message.find(part), std::string::npos) << message;
    }
  }
}

TEST_F(UploadApiClientTest, FinalizeSendsTheServicesNameForTheExternalId) {
  // The replies are given out in order, one for each presign: ext-1 gets first.txt, ext-2 gets
  // other.txt, and the third replaces the name stored for ext-1.
  standin_->set_replies("POST", presign_path,
                        {reply(200, presigned_json("ext-1", "first.txt")),
                         reply(200, presigned_json("ext-2", "other.txt")),
                         reply(200, presigned_json("ext-1", "renamed by service.txt"))});
  standin_->answer("PUT", finalize_path, reply(200));
  for (int i = 0; i < 3; ++i) {
    auto presigned = presign("tok", plain_request("what the user chose.txt"));
    ASSERT_TRUE(presigned.has_value() && presigned->has_value());
  }
  for (int i = 0; i < 2; ++i) {
    auto finalized = finalize("tok-f", "ext-1");
    ASSERT_TRUE(finalized.has_value());
    EXPECT_TRUE(finalized->has_value());
  }
  auto seen = standin_->requests();
  // Three presigns followed by two finalizes, so the finalize requests are at indexes 3 and 4.
  ASSERT_EQ(seen.size(), 5u);
  for (int i = 3; i < 5; ++i) {
    EXPECT_EQ(seen[i].method, "PUT");
    EXPECT_EQ(seen[i].target, "/file?update_type=uploaded");
    // The later presign of the same id wins, and finalize leaves the entry in place.
    EXPECT_EQ(seen[i].body, R"({"file_name":"renamed by service.txt"})");
    EXPECT_EQ(seen[i].header("Authorization"), "Bearer tok-f");
    EXPECT_EQ(seen[i].header("X-App-Platform"), "windows");
    EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
    // With Expect: 100-continue an HTTP client holds the body back until the server agrees to take
    // it; the client must not ask for that here.
    EXPECT_EQ(seen[i].header_count("Expect"), 0u);
  }
}

// Unlike presign, finalize does not sort statuses into kinds: 401, 429 and 500 all become the same
// finalize error, and only the text names the status.
TEST_F(UploadApiClientTest, FinalizeSucceedsOnlyOn200) {
  standin_->answer("POST", presign_path, reply(200, presigned_json("ext-1", "f.txt")));
  // One presign is enough for all the rounds below, since finalize does not use up the stored
  // name.
  ASSERT_TRUE(presign("tok", plain_request())->has_value());
  struct Case {
    int status;
    std::string message;  // empty: success
  };
  const Case cases[] = {
      {200, ""},
      {201, "finalize request failed with status 201 Created"},
      {204, "finalize request failed with status 204 No Content"},
      {401, "finalize request failed with status 401 Unauthorized"},
      {429, "finalize request failed with status 429 Too Many Requests"},
      {500, "finalize request failed with status 500 Internal Server Error"},
      {599, "finalize request failed with status 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    standin_->answer("PUT", finalize_path, reply(c.status, "ignored"));
    auto result = finalize("tok", "ext-1");
    ASSERT_TRUE(result.has_value());
    if (c.message.empty()) {
      EXPECT_TRUE(result->has_value()) << c.status;
    } else {
      EXPECT_EQ(*result, std::unexpected(UploadError::finalize_failed(c.message)))
          << c.status << ": " << (result->has_value() ? "" : result->error().message);
    }
  }
}

TEST_F(UploadApiClientTest, FinalizeWithoutPresignSendsNothing) {
  auto result = finalize("tok", "ext-never");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::unexpected(UploadError::validation_error(
                         "missing uploaded file mapping for external_id ext-never")));
  EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(UploadApiClientTest, ATokenWithControlCharactersCannotMakeARequest) {
  standin_->answer("POST", presign_path, reply(200, presigned_json("ext-1", "f.txt")));
  standin_->answer("PUT", finalize_path, reply(200));
  // Stores a name for ext-1 first; otherwise the finalize calls below would fail for the missing
  // name and not for the token.
  ASSERT_TRUE(presign("good", plain_request())->has_value());
  // In a header, CR LF would end the line and start another one. The length 6 is given because the
  // constructor taking only a pointer would stop at the NUL and produce plain "tok".
  const std::string tokens[] = {"tok\r\nX-Injected: 1", "tok\n", std::string("tok\0en", 6),
                                "tok\x1b"};
  for (const auto& token : tokens) {
    auto presigned = presign(token, plain_request());
    ASSERT_TRUE(presigned.has_value());
    ASSERT_FALSE(presigned->has_value());
    EXPECT_EQ(presigned->error().kind, UploadError::Kind::NetworkError);
    EXPECT_TRUE(presigned->error().message.starts_with("failed to send presign request: "));
    // The message may say that the token cannot be sent, but must not repeat it.
    EXPECT_EQ(presigned->error().message.find("tok"), std::string::npos);

    auto finalized = finalize(token, "ext-1");
    ASSERT_TRUE(finalized.has_value());
    ASSERT_FALSE(finalized->has_value());
    EXPECT_EQ(finalized->error().kind, UploadError::Kind::NetworkError);
    EXPECT_TRUE(finalized->error().message.starts_with("failed to send finalize request: "));
    EXPECT_EQ(finalized->error().message.find("tok"), std::string::npos);
  }
  // Only the presign with the good token arrived; the bad ones failed before anything was sent.
  EXPECT_EQ(standin_->requests().size(), 1u);
}

TEST(UploadApiClientNetwork, AConnectionCutBeforeAnyAnswerIsASendFailure) {
  auto server = RawServer::start("127.0.0.6", {});
  ASSERT_NE(server, nullptr);
  auto client = UploadApiClient::create(server->base_url());
  ASSERT_TRUE(client.has_value());
  auto presigned = run_task([client = *client] { return client->presign("t", plain_request()); });
  ASSERT_TRUE(presigned.has_value());
  ASSERT_FALSE(presigned->has_value());
  EXPECT_EQ(presigned->error().kind, UploadError::Kind::NetworkError);
  // No answer arrived, so the text has the send prefix and not the decode prefix used for
  // unreadable answers.
  EXPECT_TRUE(presigned->error().message.starts_with("failed to send presign request: "))
      << presigned->error().message;
}

TEST_F(UploadApiClientTest, TasksOwnTheirInputsAndOutliveTheClientHandle) {
  standin_->answer("POST", presign_path, reply(200, presigned_json("ext-o", "o.txt")));
  standin_->answer("PUT", finalize_path, reply(200));
  auto handle = runtime::spawn([client = client_]() mutable -> runtime::Task<bool> {
    // The lambda runs at once and its locals are gone when it returns, before the task is awaited.
    // A task that kept references to them would read destroyed strings.
    runtime::Task<std::expected<PreSignedResponse, UploadError>> presigned = [&] {
      std::string token = "short-lived token";
      PresignRequest request = plain_request("o.txt");
      return client->presign(token, request);
    }();
    auto finalized = [&] {
      std::string external_id = "ext-o";
      return client->finalize("short-lived token", external_id);
    }();
    // Gives up this coroutine's handle while both tasks are still waiting, so each task has to
    // keep the client alive by itself.
    client.reset();
    // The order matters: finalize needs the name that presign stores. Its task was created before
    // presign was awaited, so it must look the name up when it runs and not when it is called.
    auto first = co_await std::move(presigned);
    auto second = co_await std::move(finalized);
    co_return first.has_value() && second.has_value();
  });
  // Drops the fixture's own reference too, so the test does not keep the client alive by accident.
  client_.reset();
  auto ok = test_support::wait_for_task(handle);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
}

}  // namespace
}  // namespace pelmora_desktop::upload
