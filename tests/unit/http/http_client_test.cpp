/*
 * Runs the HTTP client against small servers on loopback addresses and checks both what goes over
 * the wire and what comes back. A request is awaited in a runtime task, so a result has two
 * layers: the outer one is empty if the task yielded nothing, and the inner one holds the response
 * or an HttpError. Tests that need a well-behaved or stalling server use UploadServiceStandIn;
 * those that need exact response bytes or a broken connection use CuttingServer. Error codes tell
 * a refused request from a failing body source and a failed transfer.
 */
#include "src/base/http/http_client.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/upload_service/upload_service.h"
#include "tests/support/upload_service/wait_for_task.h"

namespace pelmora_desktop::http {
namespace {

using test_support::CuttingServer;
using test_support::reply;
using test_support::run_task;
using test_support::stalling_reply;
using test_support::UploadServiceStandIn;

// Returns null after recording a failure, since a function that returns a value cannot use ASSERT.
std::shared_ptr<HttpClient> make_client() {
  auto client = HttpClient::create();
  EXPECT_TRUE(client.has_value());
  return client ? *client : nullptr;
}

// Runs one request to its end. The task owns the request and a share of the client; `mutable` lets
// the request be moved on into send().
std::optional<HttpResult> send(const std::shared_ptr<HttpClient>& client, Request request) {
  return run_task([client, request = std::move(request)]() mutable {
    return client->send(std::move(request));
  });
}

// Repeats the alphabet, so a body with a lost or shifted part does not compare equal as a run of
// one letter would.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('a' + i % 26);
  }
  return text;
}

// A streamed body of `size` bytes that records, through `alive`, whether it still exists.
BodySource counting_source(std::size_t size, std::shared_ptr<int> alive) {
  // `alive` is not read; holding it is the point, since its count drops when the source is
  // destroyed. `offset` never passes `size`, so the subtraction cannot wrap. With size 10 and a
  // buffer of 16 the calls give 10 and then 0, which means the end.
  return [size, alive = std::move(alive), offset = std::size_t{0}](
             std::span<char> buffer) mutable -> std::expected<std::size_t, std::string> {
    auto n = std::min(buffer.size(), size - offset);
    std::fill_n(buffer.data(), n, 'x');
    offset += n;
    return n;
  };
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = UploadServiceStandIn::start("127.0.0.2");
    ASSERT_NE(standin_, nullptr);
    client_ = make_client();
    ASSERT_NE(client_, nullptr);
  }

  // Declared before client_, so the fixture lets go of its client while the server still exists.
  std::unique_ptr<UploadServiceStandIn> standin_;
  std::shared_ptr<HttpClient> client_;
};

TEST_F(HttpClientTest, SendsExactlyTheCallersHeadersAndBody) {
  struct Case {
    Method method;
    std::string method_name;
    std::size_t body_size;
    std::optional<std::string> content_type;
  };
  // Empty, small and large bodies for both methods, with and without a content type, because
  // libcurl picks its own headers by method and size.
  const Case cases[] = {
      {Method::Post, "POST", 0, std::nullopt},
      {Method::Post, "POST", 11, "application/json"},
      {Method::Post, "POST", 100'000, std::nullopt},
      {Method::Put, "PUT", 0, "image/png"},
      {Method::Put, "PUT", 11, std::nullopt},
      {Method::Put, "PUT", 100'000, "application/zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method_name + " " + std::to_string(c.body_size));
    // The answer is registered for the path alone; the query in the request below must still reach
    // the server.
    standin_->answer(c.method_name, "/echo", reply(201, "made"));
    Request request;
    request.method = c.method;
    request.url = standin_->base_url() + "/echo?kind=test";
    request.headers = {{"X-First", "one"}};
    if (c.content_type) {
      request.headers.emplace_back("Content-Type", *c.content_type);
    }
    request.body = pattern(c.body_size);
    auto result = send(client_, std::move(request));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().message;
    EXPECT_EQ((*result)->status, 201);
    EXPECT_EQ((*result)->reason, "Created");
    EXPECT_EQ((*result)->body, "made");

    // The server keeps the requests of earlier cases, so the last one belongs to this case.
    auto seen = standin_->requests().back();
    EXPECT_EQ(seen.method, c.method_name);
    EXPECT_EQ(seen.target, "/echo?kind=test");
    EXPECT_EQ(seen.body, pattern(c.body_size));
    EXPECT_EQ(seen.header("X-First"), "one");
    // Exactly one length header, also for an empty body, where it must say 0.
    EXPECT_EQ(seen.header_count("Content-Length"), 1u);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body_size));
    // libcurl's own additions that are not the caller's: waiting for 100-continue, a form type.
    EXPECT_EQ(seen.header_count("Expect"), 0u);
    EXPECT_EQ(seen.header_count("Content-Type"), c.content_type ? 1u : 0u);
    if (c.content_type) {
      EXPECT_EQ(seen.header("Content-Type"), *c.content_type);
    }
    // The body goes out with a known length, not in chunks.
    EXPECT_EQ(seen.header_count("Transfer-Encoding"), 0u);
  }
}

TEST(HttpClientRaw, KeepsTheReasonPhraseAndHeadersOfTheLastStatusLine) {
  struct Case {
    ResponseBody response_body;
    std::string expected_body;
  };
  const Case cases[] = {{ResponseBody::Keep, "no"}, {ResponseBody::Discard, ""}};
  for (const auto& c : cases) {
    // The server sends an interim 100 response before the final one. Status, reason and headers
    // must come from the final one, so X-Interim may not appear. "Busy Right Now" is not the
    // standard phrase for 503, which proves that the reason is read from the wire and not looked
    // up.
    auto server = CuttingServer::start(
        "127.0.0.3", 0,
        "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
        "HTTP/1.1 503 Busy Right Now\r\nX-Final: yes\r\nContent-Length: 2\r\n\r\nno",
        CuttingServer::Ending::Close);
    ASSERT_NE(server, nullptr);
    auto client = make_client();
    Request request;
    request.url = server->base_url() + "/status";
    // Discard drops the body but must leave status, reason and headers as they are.
    request.response_body = c.response_body;
    auto result = send(client, std::move(request));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().message;
    EXPECT_EQ((*result)->status, 503);
    EXPECT_EQ((*result)->reason, "Busy Right Now");
    EXPECT_EQ((*result)->body, c.expected_body);
    std::vector<std::pair<std::string, std::string>> final_headers{{"X-Final", "yes"},
                                                                   {"Content-Length", "2"}};
    EXPECT_EQ((*result)->headers, final_headers);
  }
}

TEST_F(HttpClientTest, RefusesHeadersThatCouldChangeTheRequestWithoutShowingTheValue) {
  struct Case {
    std::string name;
    std::string value;
  };
  // Line breaks, a null byte and other control characters in the value, then a blank, a colon and
  // nothing at all as the name. The explicit length 18 counts 13 characters, the null byte and
  // "tail"; without it the string would end at the null byte.
  const Case cases[] = {
      {"Authorization", "Bearer secret\r\nX-Injected: 1"},
      {"Authorization", "Bearer secret\nX-Injected: 1"},
      {"Authorization", "Bearer secret\r"},
      {"Authorization", std::string("Bearer secret\0tail", 18)},
      {"Authorization", "Bearer secret\x7f"},
      {"Authorization", "Bearer secret\x01"},
      {"X Bad", "secret"},
      {"X-Bad:", "secret"},
      {"", "secret"},
  };
  // The server would answer 200, so a failure below can only be the client's own refusal.
  standin_->answer("POST", "/api", reply(200));
  for (const auto& c : cases) {
    Request request;
    request.method = Method::Post;
    request.url = standin_->base_url() + "/api";
    request.headers = {{c.name, c.value}};
    request.body = "{}";
    auto result = send(client_, std::move(request));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << c.name;
    EXPECT_EQ(result->error().code, HttpError::Code::InvalidRequest);
    // Each value contains "secret", so finding that word would mean that the message leaks the
    // header's value.
    EXPECT_EQ(result->error().message.find("secret"), std::string::npos) << result->error().message;
  }
  // The refusal must come before anything is sent, not after.
  EXPECT_TRUE(standin_->requests().empty());
}

TEST(HttpClientUrls, FollowsOnlyHttpAndHttps) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto folder =
      std::filesystem::temp_directory_path() / ("pelmora-http-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // Removes the folder also when an ASSERT leaves the test early.
  struct RemoveOnExit {
    std::filesystem::path folder;
    ~RemoveOnExit() { std::filesystem::remove_all(folder); }
  } cleanup{folder};
  auto written = folder / "written";
  // libcurl can upload to file URLs, so a PUT that got through would create the file. The list
  // also has the scheme in capitals, other schemes libcurl may know, a URL without a host and
  // plain text.
  const std::string urls[] = {
      "file://" + written.string(),
      "FILE://" + written.string(),
      "ftp://127.0.0.2:1/x",
      "dict://127.0.0.2:1/x",
      "scp://127.0.0.2/x",
      "http://",
      "not a url",
  };
  auto client = make_client();
  for (const auto& url : urls) {
    Request request;
    request.method = Method::Put;
    request.url = url;
    request.body = "must not be written";
    auto result = send(client, std::move(request));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << url;
    // InvalidRequest and not Transfer: the URL itself is refused, which differs from a connection
    // that was tried and failed.
    EXPECT_EQ(result->error().code, HttpError::Code::InvalidRequest) << url;
  }
  EXPECT_FALSE(std::filesystem::exists(written));
}

TEST_F(HttpClientTest, AFailingOrShortBodySourceAbortsTheTransfer) {
  struct Case {
    std::string name;
    std::size_t fail_on_call;  // 0: never fails, ends early instead
    HttpError::Code code;
    std::string message_start;
  };
  const Case cases[] = {
      {"read error", 2, HttpError::Code::BodySource, "disk went away"},
      {"ends early", 0, HttpError::Code::BodySource, "body ended after 20000 of 1048576 bytes"},
  };
  standin_->answer("PUT", "/object", reply(200));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.method = Method::Put;
    request.url = standin_->base_url() + "/object";
    // 1048576 bytes are promised, far more than the 20000 that the source can give.
    request.body_length = 1 << 20;
    request.body_source =
        [c, calls = std::size_t{0}, sent = std::size_t{0}](
            std::span<char> buffer) mutable -> std::expected<std::size_t, std::string> {
      ++calls;
      // The count starts at 1, so a `fail_on_call` of 0 matches no call.
      if (calls == c.fail_on_call) {
        return std::unexpected(std::string("disk went away"));
      }
      // With a buffer of 16384 the calls give 16384, 3616 and then 0. That early 0 must be
      // reported as a short body, not taken as the end of a complete one.
      auto n = std::min<std::size_t>(buffer.size(), 20000 - sent);
      std::fill_n(buffer.data(), n, 'y');
      sent += n;
      return n;
    };
    auto result = send(client_, std::move(request));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().code, c.code);
    // The whole message is compared, so the source's own error text must arrive without additions.
    EXPECT_EQ(result->error().message, c.message_start);
  }
}

TEST_F(HttpClientTest, CancellingTheAwaitingTaskEndsAStalledTransferAndReleasesItsBody) {
  struct Case {
    std::string name;
    std::size_t body_size;
    std::size_t stall_after;
  };
  // The first body is 33554432 bytes and stalls after 1000, while data is still to be sent. The
  // second is 10 bytes and leaves the client waiting for an answer.
  const Case cases[] = {
      {"stalled mid-body", 32u << 20, 1000},
      {"stalled before answering", 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto standin = UploadServiceStandIn::start("127.0.0.4");
    ASSERT_NE(standin, nullptr);
    standin->answer("PUT", "/slow", stalling_reply(c.stall_after));
    auto alive = std::make_shared<int>(0);
    // The source takes over `alive`, so from then on this weak pointer expires once the last copy
    // of the source is gone.
    std::weak_ptr<int> watch = alive;
    Request request;
    request.method = Method::Put;
    request.url = standin->base_url() + "/slow";
    request.body_length = c.body_size;
    request.body_source = counting_source(c.body_size, std::move(alive));
    auto handle = runtime::spawn([client = client_, request = std::move(request)]() mutable {
      return client->send(std::move(request));
    });
    // Cancelling before the stall could hit a transfer that had not started, which would prove
    // less.
    ASSERT_TRUE(standin->wait_for_stall());
    handle.cancel();
    auto result = test_support::wait_for_task(handle);
    EXPECT_FALSE(result.has_value()) << "a cancelled task yields nothing";
    // Checked after the task has ended: by then the client may no longer hold the caller's body
    // source.
    EXPECT_TRUE(watch.expired()) << "the body source outlived the cancelled transfer";
  }
}

TEST(HttpClientRaw, AConnectionResetIsATransferFailure) {
  struct Case {
    std::string name;
    std::size_t body_size;
    std::size_t cut_after;
  };
  // The first connection is cut after 1000 of 4194304 bytes; the second after the whole 10-byte
  // body, before any answer.
  const Case cases[] = {
      {"mid-body", 4u << 20, 1000},
      {"before the status line", 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = CuttingServer::start("127.0.0.3", c.cut_after);
    ASSERT_NE(server, nullptr);
    auto client = make_client();
    Request request;
    request.method = Method::Put;
    request.url = server->base_url() + "/cut";
    request.body_length = c.body_size;
    // Nothing watches the lifetime of this source, so it gets a null pointer.
    request.body_source = counting_source(c.body_size, nullptr);
    auto result = send(client, std::move(request));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().code, HttpError::Code::Transfer) << result->error().message;
    EXPECT_FALSE(result->error().message.empty());
    // Exactly one connection was cut, so the client did not quietly send the request again.
    EXPECT_EQ(server->connections_cut(), 1u);
  }
}

TEST_F(HttpClientTest, ATimeLimitEndsAStalledRequest) {
  standin_->answer("GET", "/never", stalling_reply(0));
  Request request;
  request.url = standin_->base_url() + "/never";
  // The server never answers, so this limit is what ends the request. Unlike a cancelled task, the
  // task still yields a result, with a Transfer error in it.
  request.timeout = std::chrono::milliseconds(200);
  auto result = send(client_, std::move(request));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, HttpError::Code::Transfer);
}

TEST_F(HttpClientTest, RequestsInFlightTogetherEachGetTheirOwnAnswer) {
  constexpr int count = 8;
  std::vector<runtime::JoinHandle<HttpResult>> handles;
  // All answers are in place before the first request starts.
  for (int i = 0; i < count; ++i) {
    standin_->answer("GET", "/n" + std::to_string(i), reply(200, "answer " + std::to_string(i)));
  }
  // Every request is started before any is awaited, so they can overlap on the one shared client.
  for (int i = 0; i < count; ++i) {
    Request request;
    request.url = standin_->base_url() + "/n" + std::to_string(i);
    handles.push_back(runtime::spawn([client = client_, request = std::move(request)]() mutable {
      return client->send(std::move(request));
    }));
  }
  for (int i = 0; i < count; ++i) {
    auto result = test_support::wait_for_task(handles[i]);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->status, 200);
    // The number in the body ties each answer to its request, whatever order they finished in.
    EXPECT_EQ((*result)->body, "answer " + std::to_string(i));
  }
}

}  // namespace
}  // namespace pelmora_desktop::http
