#include "src/base/http/http_client.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/upload_service/upload_service.h"
#include "tests/support/upload_service/wait_for_task.h"

namespace pelmora_desktop::http {
namespace {

using test_support::RawServer;
using test_support::reply;
using test_support::run_task;
using test_support::stalling_reply;
using test_support::UploadServiceStandIn;

// Short limits, so that a stalled server ends a test in a moment. Only for tests whose server
// stalls on purpose: a loaded machine can leave a healthy transfer still for longer than this.
constexpr Limits short_limits{.connect = std::chrono::milliseconds(2000),
                              .stall = std::chrono::milliseconds(300)};

// Uses EXPECT rather than ASSERT because a fatal assertion can only stand in a function returning
// void. On failure the error is recorded and null comes back, so a caller that goes on must check
// the pointer itself.
std::shared_ptr<HttpClient> make_client(Limits limits = {}) {
  auto client = HttpClient::create(limits);
  EXPECT_TRUE(client.has_value());
  return client ? *client : nullptr;
}

// The lambda holds its own reference to the client and owns the request. It moves the request out
// when it runs, so it is good for one call only.
std::optional<HttpResult> send(const std::shared_ptr<HttpClient>& client, Request request) {
  return run_task([client, request = std::move(request)]() mutable {
    return client->send(std::move(request));
  });
}

// Repeats the alphabet, so that bytes lost, doubled or out of place change the text where a fill
// of one letter would hide them: pattern(28) ends in "zab". A shift by a multiple of 26 would
// still go unseen.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('a' + i % 26);
  }
  return text;
}

// A streamed body of `size` bytes that records, through `alive`, whether it still exists.
BodySource counting_source(std::size_t size, std::shared_ptr<int> alive) {
  // The closure owns both the position and `alive`. A test that keeps just a weak pointer to
  // `alive` therefore sees it expire when the last closure holding it is destroyed.
  return [size, alive = std::move(alive), offset = std::size_t{0}](
             std::span<char> buffer) mutable -> std::expected<std::size_t, std::string> {
    // The count never exceeds what is left, so the subtraction cannot wrap. Once the whole size
    // has been given, it yields 0, the end of the body: for a size of 10 and a larger buffer, the
    // calls return 10 and then 0.
    auto n = std::min(buffer.size(), size - offset);
    std::fill_n(buffer.data(), n, 'x');
    offset += n;
    return n;
  };
}

// A PUT of a streamed body of `size` bytes, made by counting_source.
Request streamed_put(std::string url, std::size_t size, std::shared_ptr<int> alive = nullptr) {
  Request request;
  request.method = Method::Put;
  request.url = std::move(url);
  // Has to match what the source will yield, since a source that ends before the announced length
  // fails the request.
  request.body_length = size;
  request.body_source = counting_source(size, std::move(alive));
  return request;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use both members without
  // checking them. The client has the default limits, not the short ones, as the transfers here
  // are mostly healthy.
  void SetUp() override {
    standin_ = UploadServiceStandIn::start("127.0.0.2");
    ASSERT_NE(standin_, nullptr);
    client_ = make_client();
    ASSERT_NE(client_, nullptr);
  }

  // Members are destroyed in reverse order, so the fixture lets go of its client before the server
  // stops.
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
  // Sizes, methods and content types are mixed so that no header can depend on one of them by
  // accident. An empty body must still announce a length of 0, for POST and PUT alike.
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
    standin_->answer(c.method_name, "/echo?kind=test", reply(201, "made"));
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

    // send() has waited for the answer, so the last request recorded is the one of this case.
    auto seen = standin_->requests().back();
    EXPECT_EQ(seen.method, c.method_name);
    EXPECT_EQ(seen.target, "/echo?kind=test");
    EXPECT_EQ(seen.body, pattern(c.body_size));
    EXPECT_EQ(seen.header("X-First"), "one");
    // The count is checked besides the value, since a second Content-Length from the caller's side
    // or libcurl's would not show in the value alone.
    EXPECT_EQ(seen.header_count("Content-Length"), 1u);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body_size));
    // libcurl's own additions that are not the caller's: waiting for 100-continue, a form type.
    EXPECT_EQ(seen.header_count("Expect"), 0u);
    EXPECT_EQ(seen.header_count("Content-Type"), c.content_type ? 1u : 0u);
    if (c.content_type) {
      EXPECT_EQ(seen.header("Content-Type"), *c.content_type);
    }
    // The length is known up front, so the body must not go out chunked.
    EXPECT_EQ(seen.header_count("Transfer-Encoding"), 0u);
  }
}

// Interim answers before the final one and trailers after a chunked body are not its headers.
TEST(HttpClientRaw, KeepsTheStatusLineAndHeadersOfTheFinalResponseOnly) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Two header blocks in one reply. What was gathered from the 100 has to be dropped when the 503
  // status line arrives, or X-Interim would end up among the final headers. The reason has spaces
  // in it, so it must be taken as the rest of the line and not as one word.
  const std::string interim =
      "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
      "HTTP/1.1 503 Busy Right Now\r\nX-Final: yes\r\nContent-Length: 2\r\n\r\nno";
  // One chunk of 5 bytes, the zero chunk that ends the body, then a trailer. libcurl passes
  // trailers to the same callback as headers, so a client that simply appends each line would list
  // X-Checksum too.
  const std::string trailers =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
      "5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n";
  struct Case {
    std::string name;
    std::string reply;
    ResponseBody response_body;
    int status;
    std::string reason;
    std::string body;
    Headers headers;
  };
  // The interim reply is used twice to show that skipping the body changes nothing but the body:
  // status, reason and headers stay the same.
  const Case cases[] = {
      {"interim, body kept", interim, ResponseBody::Keep, 503, "Busy Right Now", "no",
       Headers{{"X-Final", "yes"}, {"Content-Length", "2"}}},
      {"interim, body skipped", interim, ResponseBody::Skip, 503, "Busy Right Now", "",
       Headers{{"X-Final", "yes"}, {"Content-Length", "2"}}},
      {"trailers", trailers, ResponseBody::Keep, 200, "OK", "hello",
       Headers{{"Transfer-Encoding", "chunked"}, {"Trailer", "X-Checksum"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server =
        RawServer::start("127.0.0.3", {.reply = c.reply, .ending = RawServer::Ending::Close});
    ASSERT_NE(server, nullptr);
    auto client = make_client();
    Request request;
    request.url = server->base_url() + "/status";
    request.response_body = c.response_body;
    auto result = send(client, std::move(request));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().message;
    EXPECT_EQ((*result)->status, c.status);
    EXPECT_EQ((*result)->reason, c.reason);
    EXPECT_EQ((*result)->body, c.body);
    // Compared as an ordered list of pairs, so order, spelling and any extra header count.
    EXPECT_EQ((*result)->headers, c.headers);
  }
}

TEST_F(HttpClientTest, RefusesHeadersThatCouldChangeTheRequestWithoutShowingTheValue) {
  struct Case {
    std::string name;
    std::string value;
  };
  // The values try line breaks, a lone CR, a NUL, DEL and another control character; the names try
  // a space, a colon and no name at all. The NUL case needs its explicit length, 13 characters
  // plus the NUL plus 4, because the string would otherwise end at "secret" and be a valid value.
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
  // The route exists, so a header that got through would be answered with 200 and fail the test
  // plainly.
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
    // Each value contains "secret", so one search tells whether the message repeats any of it,
    // also where the name was at fault.
    EXPECT_EQ(result->error().message.find("secret"), std::string::npos) << result->error().message;
  }
  // Checked once after all the cases: a refusal has to come before anything is sent, not after.
  EXPECT_TRUE(standin_->requests().empty());
}

// Only http and https, and plain http only to this machine; anything else is refused before a
// byte goes out, a plain http refusal saying so.
TEST(HttpClientUrls, OnlyHttpsLeavesTheMachine) {
  // The process id keeps test processes running at the same time out of each other's folder.
  auto folder =
      std::filesystem::temp_directory_path() / ("pelmora-http-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // A failed ASSERT returns from the test at once, so the folder is removed by a destructor and
  // not by a last statement.
  struct RemoveOnExit {
    std::filesystem::path folder;
    ~RemoveOnExit() { std::filesystem::remove_all(folder); }
  } cleanup{folder};
  // Only the path is made here, not the file. If a file URL were carried out, the PUT would create
  // it, and the check at the end would find it.
  auto written = folder / "written";
  struct Case {
    std::string url;
    // When left out, the search below is for an empty text, which is found at position 0 of any
    // message, so such a case checks the error code alone.
    std::string_view said = {};  // a part of the refusal's text
  };
  // Schemes are tried in both cases because their case carries no meaning in a URL. The name
  // localhost is refused over plain http, while the literal loopback addresses used by the other
  // tests are accepted.
  const Case cases[] = {
      {"file://" + written.string()},
      {"FILE://" + written.string()},
      {"ftp://127.0.0.2:1/x"},
      {"dict://127.0.0.2:1/x"},
      {"scp://127.0.0.2/x"},
      {"http://"},
      {"not a url"},
      {"http://192.0.2.7/o?X-Sig=1", "not https"},
      {"http://localhost:9/o", "not https"},
      {"http://storage.example.test/o", "not https"},
      {"http://[2001:db8::1]/o", "not https"},
      {"HTTP://198.51.100.1:80/o", "not https"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request request;
    request.method = Method::Put;
    request.url = c.url;
    request.body = "must not be written";
    auto result = send(client, std::move(request));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().code, HttpError::Code::InvalidRequest);
    EXPECT_NE(result->error().message.find(c.said), std::string::npos) << result->error().message;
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
  // In the second case the source gives 20000 bytes and then 0, while 1 << 20, which is 1048576,
  // were announced. Both numbers must appear in the message.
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
    request.body_length = 1 << 20;
    // The counters live in the closure, and the case is copied into it, so the source depends on
    // nothing outside itself.
    request.body_source =
        [c, calls = std::size_t{0}, sent = std::size_t{0}](
            std::span<char> buffer) mutable -> std::expected<std::size_t, std::string> {
      ++calls;
      // Calls are counted from 1, so 0 never matches. With 2, the first call has already handed
      // over data and the error strikes in the middle of the body.
      if (calls == c.fail_on_call) {
        return std::unexpected(std::string("disk went away"));
      }
      auto n = std::min<std::size_t>(buffer.size(), 20000 - sent);
      std::fill_n(buffer.data(), n, 'y');
      sent += n;
      return n;
    };
    auto result = send(client_, std::move(request));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().code, c.code);
    // The source's own text has to reach the caller unchanged.
    EXPECT_EQ(result->error().message, c.message_start);
  }
}

TEST_F(HttpClientTest, CancellingTheAwaitingTaskEndsAStalledTransferAndReleasesItsBody) {
  struct Case {
    std::string name;
    std::size_t body_size;
    std::size_t stall_after;
  };
  // Cancels at two different moments: while most of a 32 MiB body is still to be sent, and when
  // ten bytes are out and the answer is what is missing.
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
    // The strong pointer is moved into the request on the next line. A copy kept in the test would
    // hold the count above zero, and the last check could never pass.
    std::weak_ptr<int> watch = alive;
    auto request = streamed_put(standin->base_url() + "/slow", c.body_size, std::move(alive));
    auto handle = runtime::spawn([client = client_, request = std::move(request)]() mutable {
      return client->send(std::move(request));
    });
    // Without this wait the cancel could come before the transfer had started, and the test would
    // say nothing about ending one in progress.
    ASSERT_TRUE(standin->wait_for_stall());
    handle.cancel();
    auto result = test_support::wait_for_task(handle);
    EXPECT_FALSE(result.has_value()) << "a cancelled task yields nothing";
    // Checked as soon as the task has ended: the body source must be gone by then, not at some
    // later time.
    EXPECT_TRUE(watch.expired()) << "the body source outlived the cancelled transfer";
  }
}

TEST(HttpClientRaw, AConnectionResetIsATransferFailure) {
  struct Case {
    std::string name;
    std::size_t body_size;
    std::size_t cut_after;
  };
  // The server reads 1000 bytes of 4 MiB and resets while the client is still sending, or takes
  // all ten bytes and resets where the status line should come.
  const Case cases[] = {
      {"mid-body", 4u << 20, 1000},
      {"before the status line", 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = RawServer::start(
        "127.0.0.3", {.read_body = c.cut_after, .reply = {}, .ending = RawServer::Ending::Reset});
    ASSERT_NE(server, nullptr);
    auto client = make_client();
    auto request = streamed_put(server->base_url() + "/cut", c.body_size);
    auto result = send(client, std::move(request));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().code, HttpError::Code::Transfer) << result->error().message;
    EXPECT_FALSE(result->error().message.empty());
    // A count of one shows that the request was not repeated after the reset.
    EXPECT_EQ(server->answered(), 1u);
  }
}

// The limit here is set on the request itself; the client keeps its defaults.
TEST_F(HttpClientTest, ATimeLimitEndsAStalledRequest) {
  standin_->answer("GET", "/never", stalling_reply(0));
  // The method is left at its default, which the GET route above has to match; other tests that
  // read answers do the same.
  Request request;
  request.url = standin_->base_url() + "/never";
  request.timeout = std::chrono::milliseconds(200);
  auto result = send(client_, std::move(request));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, HttpError::Code::Transfer);
}

// Below the pace a trickle ends soon after the grace; above it a transfer goes on for as long as
// it takes, well past the grace and past what its headers alone earn.
TEST(HttpClientRaw, ALowestAverageSpeedEndsATrickleButNotASteadyPace) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    RawServer::Trickle trickle;
    bool completes;
  };
  // One byte each 50 ms makes 20 bytes/s, and the 200 bytes would take 10 s. Fifty bytes each 50
  // ms make 1000 bytes/s, so 2000 bytes take 40 pieces and 2 s, twenty times the grace of 100 ms.
  const Case cases[] = {
      {"20 bytes/s", {.bytes = 200, .piece = 1, .every = milliseconds(50)}, false},
      {"1000 bytes/s for 2 s", {.bytes = 2000, .piece = 50, .every = milliseconds(50)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The announced length equals what the trickle will send, so the steady case ends as a
    // complete body.
    auto server = RawServer::start(
        "127.0.0.3",
        {.read_body = 0,
         .reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", c.trickle.bytes),
         .ending = RawServer::Ending::Trickle,
         .trickle = c.trickle});
    ASSERT_NE(server, nullptr);
    auto client = make_client();
    Request request;
    request.url = server->base_url() + "/paced";
    // At least 100 bytes/s on average, judged after a grace of 100 ms. The response headers help a
    // trickle for a while: with 40 bytes of them, 40 + 20t falls below 100t after half a second.
    request.lowest_average_speed = LowestAverageSpeed{100, milliseconds(100)};
    auto result = send(client, std::move(request));
    ASSERT_TRUE(result.has_value());
    if (c.completes) {
      ASSERT_TRUE(result->has_value()) << result->error().message;
      EXPECT_EQ((*result)->body, std::string(c.trickle.bytes, 'x'));
    } else {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().code, HttpError::Code::Transfer);
      EXPECT_EQ(result->error().message, "the transfer averaged less than 100 bytes/s");
      // The headers had arrived before the transfer was ended, so the error still carries their
      // status.
      EXPECT_EQ(result->error().status, 200);
    }
  }
}

// All routes are registered and all requests spawned before the first wait, so the eight can
// overlap on one client. Each answer has its own number in it, which exposes a mix-up between
// transfers.
TEST_F(HttpClientTest, RequestsInFlightTogetherEachGetTheirOwnAnswer) {
  constexpr int count = 8;
  std::vector<runtime::JoinHandle<HttpResult>> handles;
  for (int i = 0; i < count; ++i) {
    standin_->answer("GET", "/n" + std::to_string(i), reply(200, "answer " + std::to_string(i)));
  }
  for (int i = 0; i < count; ++i) {
    Request request;
    request.url = standin_->base_url() + "/n" + std::to_string(i);
    handles.push_back(runtime::spawn([client = client_, request = std::move(request)]() mutable {
      return client->send(std::move(request));
    }));
  }
  // Waiting in order of spawning is enough, since each handle keeps its own result whatever order
  // the transfers finish in.
  for (int i = 0; i < count; ++i) {
    auto result = test_support::wait_for_task(handles[i]);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->status, 200);
    EXPECT_EQ((*result)->body, "answer " + std::to_string(i));
  }
}

// `extra` is made of whole header lines, each with its own CRLF, because only the blank line that
// ends the headers is added after it. With no extra, the status line is followed directly by that
// blank line.
std::string head(int status, std::string_view reason, std::string_view extra = {}) {
  return fmt::format("HTTP/1.1 {} {}\r\n{}\r\n", status, reason, extra);
}

TEST(HttpClientRaw, TheStatusAloneCompletesATransferWhoseBodyIsNotRead) {
  using Ending = RawServer::Ending;
  // What decides is whether the body is wanted: Skip never wants it, KeepIfOk wants it for a 200,
  // and Keep wants it for any status. If it is not wanted, the status line and headers are a full
  // answer, however the connection ends; if it is, a cut or a stall is a failure.
  struct Case {
    std::string name;
    ResponseBody mode;
    std::string reply;
    Ending ending;
    std::optional<int> answered;  // the status yielded, else a failure...
    int failed_status = 0;        // ...that still names the status it had
  };
  // Announces 100 bytes, while the replies below send 7 at most, so none of these bodies is ever
  // complete.
  const std::string cut_body = "Content-Length: 100\r\n";
  const Case cases[] = {
      {"skip, body cut", ResponseBody::Skip, head(403, "Forbidden", cut_body) + "<Error>",
       Ending::Reset, 403},
      {"skip, body stalled", ResponseBody::Skip, head(201, "Created", cut_body) + "<ok",
       Ending::Hold, 201},
      {"skip, silent after the headers", ResponseBody::Skip, head(200, "OK", cut_body),
       Ending::Hold, 200},
      {"keep if 200, a 404 cut", ResponseBody::KeepIfOk, head(404, "Not Found", cut_body) + "no",
       Ending::Reset, 404},
      {"keep if 200, a 500 stalled", ResponseBody::KeepIfOk, head(500, "Oops", cut_body),
       Ending::Hold, 500},
      {"keep if 200, a 200 cut", ResponseBody::KeepIfOk, head(200, "OK", cut_body) + "{",
       Ending::Reset, std::nullopt, 200},
      {"keep if 200, a 200 stalled", ResponseBody::KeepIfOk, head(200, "OK", cut_body) + "{",
       Ending::Hold, std::nullopt, 200},
      {"keep, a 401 stalled", ResponseBody::Keep, head(401, "Unauthorized", cut_body), Ending::Hold,
       std::nullopt, 401},
  };
  // The cases that want a body from a silent server end at the stall limit, so the short limits
  // keep them brief.
  auto client = make_client(short_limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = RawServer::start(
        "127.0.0.3", {.read_body = RawServer::whole_body, .reply = c.reply, .ending = c.ending});
    ASSERT_NE(server, nullptr);
    Request request;
    request.method = Method::Put;
    request.url = server->base_url() + "/o";
    request.body = "payload";
    request.response_body = c.mode;
    auto result = send(client, std::move(request));
    ASSERT_TRUE(result.has_value());
    if (c.answered) {
      ASSERT_TRUE(result->has_value()) << result->error().message;
      EXPECT_EQ((*result)->status, *c.answered);
      // Holds also for the 404 that did send two bytes: a body that is not kept must not show up
      // in part.
      EXPECT_EQ((*result)->body, "");
    } else {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().code, HttpError::Code::Transfer) << result->error().message;
      // Lets a caller tell a 200 whose body broke off from a request that got no status at all,
      // which reports 0.
      EXPECT_EQ(result->error().status, c.failed_status);
    }
  }
}

TEST(HttpClientRaw, NothingMovingEndsTheTransferAtTheStallLimit) {
  // With ten bytes the request is soon sent and the wait is for an answer. With 64 MiB the sending
  // itself comes to a halt once the socket buffers are full, so the limit must cover both
  // directions.
  struct Case {
    std::string name;
    std::size_t body_size;
  };
  // The server takes the connection and then neither reads nor answers.
  const Case cases[] = {{"a request never answered", 10}, {"a body never read", 64u << 20}};
  auto client = make_client(short_limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = RawServer::start(
        "127.0.0.3", {.read_body = 0, .reply = {}, .ending = RawServer::Ending::Hold});
    ASSERT_NE(server, nullptr);
    auto request = streamed_put(server->base_url() + "/o", c.body_size);
    auto result = send(client, std::move(request));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().code, HttpError::Code::Transfer);
    EXPECT_EQ(result->error().message, "no data moved for 300 ms");
    // No status line was received, and 0 stands for that.
    EXPECT_EQ(result->error().status, 0);
  }
}

TEST(HttpClientRaw, AConnectionNotMadeInTimeFailsAtTheConnectLimit) {
  // TCP is accepted but the TLS handshake never answered: the connection is never made.
  auto server = RawServer::start(
      "127.0.0.3",
      {.read_body = RawServer::whole_body, .reply = {}, .ending = RawServer::Ending::Hold});
  ASSERT_NE(server, nullptr);
  // The stall limit is set to a minute, far beyond the connect limit of 300 ms, so that the
  // connect limit is the one to end this request.
  auto client = make_client(
      {.connect = std::chrono::milliseconds(300), .stall = std::chrono::milliseconds(60'000)});
  Request request;
  // Drops the four letters of "http" and puts "https" before the rest, which keeps the address and
  // port.
  request.url = "https" + server->base_url().substr(4) + "/o";
  auto result = send(client, std::move(request));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, HttpError::Code::Transfer);
  // libcurl's own words ("... timed out ...", "SSL connection timeout"), not the stall limit's.
  EXPECT_NE(result->error().message.find("time"), std::string::npos) << result->error().message;
  EXPECT_FALSE(result->error().message.starts_with("no data moved")) << result->error().message;
}

TEST(HttpClientRaw, AKeptBodyIsCappedWithoutReadingTheRest) {
  using Ending = RawServer::Ending;
  struct Case {
    std::string name;
    std::string reply;
    Ending ending;
    std::size_t limit;
    bool fits;
  };
  const std::string thousand(1000, 'b');
  // The first case sends no body at all, so the refusal has to come from the announced length. The
  // endless one announces nothing and must be stopped by counting. The last two fix the edge: with
  // a limit of 1000, a body of 1000 bytes fits and one of 1001 does not.
  const Case cases[] = {
      {"announced longer", head(200, "OK", "Content-Length: 2097152\r\n"), Ending::Hold,
       default_body_limit, false},
      {"endless, no length", head(200, "OK", "Connection: close\r\n"), Ending::Endless,
       default_body_limit, false},
      {"at the limit", head(200, "OK", "Content-Length: 1000\r\n") + thousand, Ending::Close, 1000,
       true},
      {"one past the limit, unannounced", head(200, "OK", "Connection: close\r\n") + thousand + "!",
       Ending::Close, 1000, false},
  };
  // Were the announced length ignored, the held connection would end in a stall failure after 300
  // ms, not in BodyTooLarge.
  auto client = make_client(short_limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server =
        RawServer::start("127.0.0.3", {.read_body = 0, .reply = c.reply, .ending = c.ending});
    ASSERT_NE(server, nullptr);
    Request request;
    request.url = server->base_url() + "/answer";
    request.body_limit = c.limit;
    auto result = send(client, std::move(request));
    ASSERT_TRUE(result.has_value());
    if (c.fits) {
      ASSERT_TRUE(result->has_value()) << result->error().message;
      EXPECT_EQ((*result)->body, thousand);
      continue;
    }
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().code, HttpError::Code::BodyTooLarge) << result->error().message;
    EXPECT_EQ(result->error().message, fmt::format("the answer is longer than {} bytes", c.limit));
    EXPECT_EQ(result->error().status, 200);
    // Besides the bytes read, only what the kernel's buffers took: the rest was never asked for.
    server->stop();
    // Matters for the endless reply, whose count would keep growing for as long as the client went
    // on reading.
    EXPECT_LT(server->bytes_sent(), std::uint64_t{64} << 20);
  }
}

// One call of the sink. The bytes are copied because the span refers to a buffer that is not the
// sink's to keep, and status and length are stored per call so that the test can demand them on
// each one.
struct Piece {
  int status;
  std::optional<std::uint64_t> length;
  std::string bytes;
};

TEST(HttpClientRaw, AChunkSinkGetsEveryPieceOnceWithStatusAndAnnouncedLength) {
  std::string body;
  // The cycle of 23 letters does not divide the chunk size of 70000, so neighbouring chunks start
  // at different letters, and a lost or swapped one changes the text.
  for (int i = 0; i < 300000; ++i) body += static_cast<char>('a' + i % 23);
  struct Case {
    std::string name;
    std::string reply;
    int status;
    std::optional<std::uint64_t> length;
  };
  auto chunked = [&] {
    std::string out;
    // Cuts the body into four chunks of 70000 bytes and one of 20000. Sizes are written in
    // hexadecimal, as the chunked format wants: 11170 and 4e20.
    for (std::size_t at = 0; at < body.size(); at += 70000) {
      auto piece = body.substr(at, 70000);
      out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    return out + "0\r\n\r\n";
  };
  // Only a Content-Length gives the sink a length; a chunked body and one that runs until the
  // connection ends leave it empty. A 404 is not filtered out, so the sink has to look at the
  // status itself.
  const Case cases[] = {
      {"with Content-Length",
       head(200, "OK", fmt::format("Content-Length: {}\r\n", body.size())) + body, 200,
       body.size()},
      {"until the connection ends", head(200, "OK", "Connection: close\r\n") + body, 200,
       std::nullopt},
      {"chunked", head(200, "OK", "Transfer-Encoding: chunked\r\n") + chunked(), 200, std::nullopt},
      {"a 404 reaches the sink with its status",
       head(404, "Not Found", fmt::format("Content-Length: {}\r\n", body.size())) + body, 404,
       body.size()},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = RawServer::start(
        "127.0.0.3", {.read_body = 0, .reply = c.reply, .ending = RawServer::Ending::Close});
    ASSERT_NE(server, nullptr);
    // Shared with the sink, because the request and its sink are moved away while the test reads
    // the pieces afterwards.
    auto pieces = std::make_shared<std::vector<Piece>>();
    Request request;
    request.url = server->base_url() + "/package";
    request.chunk_sink = [pieces](int status, std::optional<std::uint64_t> length,
                                  std::span<const char> piece) -> std::expected<void, std::string> {
      pieces->push_back({status, length, std::string(piece.data(), piece.size())});
      return {};
    };
    auto result = send(client, std::move(request));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error().message;
    EXPECT_EQ((*result)->status, c.status);
    // The bytes went to the sink, so the result holds no second copy of them.
    EXPECT_EQ((*result)->body, "");
    std::string received;
    for (const auto& piece : *pieces) {
      EXPECT_EQ(piece.status, c.status);
      EXPECT_EQ(piece.length, c.length);
      EXPECT_FALSE(piece.bytes.empty());
      received += piece.bytes;
    }
    // libcurl hands over far less than 300000 bytes at a time, so a single piece would mean that
    // the body had been collected first.
    EXPECT_GT(pieces->size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of two texts of
    // 300000 characters.
    EXPECT_TRUE(received == body) << received.size() << " of " << body.size() << " bytes";
  }
}

TEST(HttpClientRaw, ASinkErrorEndsTheTransferWithItsText) {
  const std::string body(200000, 'p');
  auto server =
      RawServer::start("127.0.0.3", {.read_body = 0,
                                     .reply = head(200, "OK", "Content-Length: 200000\r\n") + body,
                                     .ending = RawServer::Ending::Close});
  ASSERT_NE(server, nullptr);
  auto client = make_client();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  Request request;
  request.url = server->base_url() + "/package";
  // Takes over the only strong pointer, so that `watch` shows when the sink itself is destroyed.
  request.chunk_sink = [alive = std::move(alive), calls = 0](
                           int, std::optional<std::uint64_t>,
                           std::span<const char>) mutable -> std::expected<void, std::string> {
    // Accepts the first piece and refuses the second, so the error comes in the middle of a
    // transfer that has begun well. The 200000 bytes are enough for a second call.
    if (++calls == 2) return std::unexpected(std::string("disk full"));
    return {};
  };
  auto result = send(client, std::move(request));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, HttpError::Code::Sink);
  EXPECT_EQ(result->error().message, "disk full");
  EXPECT_EQ(result->error().status, 200);
  EXPECT_TRUE(watch.expired()) << "the sink outlived its transfer";
}

TEST_F(HttpClientTest, ThePathGoesOutAsWritten) {
  // By default libcurl resolves dot segments and would send /bucket/b%2Fc/ for this path, a
  // different one from the caller's. The escaped slashes must also stay escaped, in the path and
  // in the query.
  const std::string target = "/bucket/./a/../b%2Fc/.?X-Sig=a%2Fb&expires=1";
  standin_->answer("PUT", target, reply(200));
  Request request;
  request.method = Method::Put;
  request.url = standin_->base_url() + target;
  request.body = "x";
  auto result = send(client_, std::move(request));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().message;
  EXPECT_EQ((*result)->status, 200);
  EXPECT_EQ(standin_->requests().back().target, target);
}

TEST_F(HttpClientTest, AStreamedBodyInSmallPiecesArrivesWhole) {
  // Not a multiple of the piece size: 1048583 bytes are 1048 pieces of 1000 and a last one of 583.
  const std::string body = pattern((1u << 20) + 7);
  standin_->answer("PUT", "/object", reply(200));
  Request request;
  request.method = Method::Put;
  request.url = standin_->base_url() + "/object";
  request.body_length = body.size();
  // The body is borrowed, not copied, so it has to outlive the transfer.
  request.body_source =
      [&body, offset = std::size_t{0}](
          std::span<char> buffer) mutable -> std::expected<std::size_t, std::string> {
    // Returning less than the buffer holds is not the end of the body; the client must keep asking
    // until the announced length is reached.
    auto n = std::min({buffer.size(), body.size() - offset, std::size_t{1000}});
    std::copy_n(body.data() + offset, n, buffer.data());
    offset += n;
    return n;
  };
  auto result = send(client_, std::move(request));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().message;
  EXPECT_TRUE(standin_->requests().back().body == body);
}

// Runs in the child process of a death test, so it starts its own server and client there and uses
// no fixture. No answer is registered, as the exception comes while the body is being read.
void send_with_a_throwing_body_source() {
  auto standin = UploadServiceStandIn::start("127.0.0.2");
  auto client = make_client();
  Request request;
  request.method = Method::Put;
  request.url = standin->base_url() + "/o";
  request.body_length = 10;
  request.body_source = [](std::span<char>) -> std::expected<std::size_t, std::string> {
    throw std::runtime_error("boom");
  };
  send(client, std::move(request));
}

// Needs a registered answer with some text in it, because the sink is called only when there are
// bytes to hand over.
void send_with_a_throwing_chunk_sink() {
  auto standin = UploadServiceStandIn::start("127.0.0.2");
  standin->answer("GET", "/o", reply(200, "some body"));
  auto client = make_client();
  Request request;
  request.url = standin->base_url() + "/o";
  request.chunk_sink = [](int, std::optional<std::uint64_t>,
                          std::span<const char>) -> std::expected<void, std::string> {
    throw std::runtime_error("sunk");
  };
  send(client, std::move(request));
}

TEST(HttpClientDeathTest, AnExceptionInACallbackIsAFatalErrorNotAnUnwindThroughLibcurl) {
  // This style starts the test program anew for the child. A plain fork copies only the calling
  // thread, and locks held by the others at that moment would stay held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both the exit code and the text on standard error must match, so a child that returned
  // normally, or died in another way, fails the test. libcurl is C code, and an exception must not
  // pass through its frames.
  EXPECT_EXIT(send_with_a_throwing_body_source(), ::testing::ExitedWithCode(101),
              "the read callback threw: boom");
  EXPECT_EXIT(send_with_a_throwing_chunk_sink(), ::testing::ExitedWithCode(101),
              "the body callback threw: sunk");
}

}  // namespace
}  // namespace pelmora_desktop::http
